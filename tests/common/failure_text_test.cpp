// The last-resort text of the programs' mains.
#include "common/failure_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tarnoset {
namespace {

// The text is chosen by the exception's type and, for a filesystem_error, by how many paths it
// carries. The operation given to its constructor, such as "status" or "copy", does not appear in
// the result, only the paths and the message of the error code.
TEST(FailureText, NamesWhatFailedAndWhere) {
  namespace fs = std::filesystem;
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::string text;
  };
  // filesystem_error and bad_alloc also derive from std::exception, so they must be told apart
  // before the general case that prints what(). The thrown int has no what() at all, hence the
  // fixed text.
  const Case cases[] = {
      {"a folder", std::make_exception_ptr(fs::filesystem_error("status", fs::path("/home/u/.local/share"), denied)),
       "cannot use /home/u/.local/share: Permission denied"},
      {"two paths", std::make_exception_ptr(fs::filesystem_error("copy", fs::path("/a"), fs::path("/b"), denied)),
       "cannot use /a and /b: Permission denied"},
      {"no path", std::make_exception_ptr(fs::filesystem_error("space", denied)),
       "a file operation failed: Permission denied"},
      {"memory", std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {"another exception", std::make_exception_ptr(std::runtime_error("boom")), "internal error: boom"},
      {"not an exception", std::make_exception_ptr(42), "internal error of an unknown kind"},
  };
  for (const Case& c : cases) EXPECT_EQ(FailureText(c.failure), c.text) << c.name;
}

}  // namespace
}  // namespace tarnoset
