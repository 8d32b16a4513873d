#include "common/failure_text.h"

#include <filesystem>
#include <new>
#include <system_error>

namespace tarnoset {

std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::filesystem::filesystem_error& e) {
    std::string places = e.path1().string();
    if (!e.path2().empty()) places += " and " + e.path2().string();
    if (places.empty()) return "a file operation failed: " + e.code().message();
    return "cannot use " + places + ": " + e.code().message();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::system_error& e) {
    return std::string("a system call failed: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error of an unknown kind";
  }
}

}  // namespace tarnoset
