// How the memfd layer names its regions' memfds, for the layer and for whatever reads those
// names back from /proc (a readlink() of a descriptor, a line of /proc/PID/maps).
#pragma once

#define ZORVAN_LAYER_NAME "dev/ashmem"

namespace Zorvan {
namespace platform {

// An unnamed region's memfd name, which is also what GET_NAME reports for it, as the device does.
constexpr char kLayerUnnamed[] = ZORVAN_LAYER_NAME;
// A named region's memfd is this prefix and the region's name.
constexpr char kLayerNamedPrefix[] = ZORVAN_LAYER_NAME "/";
// A layer region as /proc shows it: "/memfd:<memfd name> (deleted)".
constexpr char kLayerLinkPrefix[] = "/memfd:" ZORVAN_LAYER_NAME;
constexpr char kMemfdLinkPrefix[] = "/memfd:";
constexpr char kMemfdLinkSuffix[] = " (deleted)";

}  // namespace platform
}  // namespace Zorvan

#undef ZORVAN_LAYER_NAME
