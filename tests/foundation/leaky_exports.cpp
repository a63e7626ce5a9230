// A library that exports what libzorvan_ipc must not: the export check has to reject it.
namespace Zorvan {
namespace platform {

__attribute__((visibility("default"))) int ashmem_open() {
    return -1;
}

}  // namespace platform

__attribute__((visibility("default"))) void zorvan_log_public_lookalike() {}

}  // namespace Zorvan

__attribute__((visibility("default"))) void* load_libandroid_so() {
    return nullptr;
}
