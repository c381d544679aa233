// Stand-ins; see the header.
#include "shell/standins.hpp"

#include "platform/os/paths.hpp"

namespace ombrix {

}  // namespace ombrix
