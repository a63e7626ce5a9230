// Refusing descriptors a peer would pass us over an AF_UNIX socket.
#pragma once

namespace Zorvan {
namespace platform {

// The socket option that lets a receiver refuse SCM_RIGHTS (Linux 6.16 and later); the C
// library's headers may not name it yet.
constexpr int kSoPassRights = 83;

// Sets SO_PASSRIGHTS to 0 on `sock`: a peer's send that carries descriptors then fails, so
// none reaches us. True when set; false on a kernel without the option (ENOPROTOOPT) or any
// other refusal, which the caller survives by disposing of what arrives (close_connection).
// errno is kept.
bool refuse_passed_rights(int sock);

}  // namespace platform
}  // namespace Zorvan
