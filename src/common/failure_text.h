#pragma once
// What a program's main says about an exception that would otherwise end
// it through std::terminate (an abort, exit 134, and a C++ type name): what
// failed and, for a file system failure, the file or folder it was about.
// The operations themselves report through result codes; this is the last
// resort around them.

#include <exception>
#include <string>

namespace tarnoset {

std::string FailureText(const std::exception_ptr& failure);

}  // namespace tarnoset
