#include "core/gmime_init.h"

#include <gmime/gmime.h>

#include <mutex>

namespace gmime_init {

void ensure()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}
