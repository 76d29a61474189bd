#pragma once
// The start-up guard.
#include <exception>
#include <functional>
#include <string>

namespace qorm::app {

// The text of a failure value: what() of a standard exception, else a generic description.
std::string FailureText(const std::exception_ptr& failure);

// Runs `exec`. If it fails, logs "执行异常" followed by the failure's text at error level (on
// standard error while no logger runs), prints the call stack on standard error and, when
// `onFailure` is given, calls it with the failure. Returns normally unless `onFailure` fails.
void TryCatch(const std::function<void()>& exec,
              const std::function<void(const std::exception_ptr&)>& onFailure = nullptr);

// The final failure of start-up: logs "服务执行异常" with the failure's text, then ends the process
// with "服务异常 restart" and its call stack on standard error and exit status 2.
[[noreturn]] void FinalFailure(const std::exception_ptr& failure);

}  // namespace qorm::app
