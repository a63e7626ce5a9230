// The rights a region's protection can hold.
#pragma once

#include <sys/mman.h>

namespace Zorvan {
namespace platform {

constexpr int kProtAll = PROT_READ | PROT_WRITE | PROT_EXEC;

}  // namespace platform
}  // namespace Zorvan
