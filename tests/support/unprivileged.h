#pragma once
// Permission checks as a user meets them, also when the tests run as root
// (a container): root writes into read-only folders, so such a check runs in
// a forked child that first gives up root.

#include <functional>
#include <string>

namespace tarnoset::test {

// The user the child becomes when the tests run as root.
inline constexpr unsigned kUnprivilegedId = 65534;  // nobody / nogroup

// Runs `body` in a child process: as root, after dropping to uid and gid
// 65534 without supplementary groups; otherwise as the user already is.
// `body` returns "" when its checks held, else what failed. The result is
// that text, or why the child could not run or did not end normally. Paths
// the body uses must be reachable by that user (a TempDir is: the parent
// opens it up for the duration, see OpenForOthers).
std::string RunUnprivileged(const std::function<std::string()>& body);

// Lets every user enter and read `folder` (mode 0755, or 0555 when
// `readOnly`), as the child needs; the TempDir removes it either way.
void OpenForOthers(const std::string& folder, bool readOnly);

}  // namespace tarnoset::test
