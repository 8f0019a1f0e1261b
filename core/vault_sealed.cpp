#include "core/vault_sealed.h"

namespace vault {

void write_sealed(std::string& out, const Sealed& sealed) { json_record::write(out, sealed); }

Result<Sealed> read_sealed_document(std::string_view text)
{
    return json_record::read_document<Sealed>(text);
}

}
