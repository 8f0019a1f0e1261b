#pragma once

// The JSON text form of vault::Sealed: {"iv":…,"ct":…}, for records that hold one.

#include "core/json_record.h"
#include "core/vault.h"

template <> struct json_record::Record<vault::Sealed> {
    static constexpr std::string_view name = "Sealed";
    static constexpr auto fields = std::make_tuple(json_record::required("iv", &vault::Sealed::iv),
        json_record::required("ct", &vault::Sealed::ct));
};
