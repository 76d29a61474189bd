/*
 * Turns exceptions that escape start-up into a report and, if asked, an exit. TryCatch catches
 * whatever the callback throws and hands it on as an exception_ptr; main passes FinalFailure as
 * the handler, so a failed start is reported twice, once by each.
 */
#include "app/trycatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "log/log.hpp"

namespace qorm::app {
namespace {

void ReportError(const std::string& message) {
    if (log::Enabled(log::Level::Error)) {
        QLOG_ERROR(message);
    } else {
        // No logger yet (or none that writes errors): the report must still be seen.
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

}  // namespace

// Needs a non-null pointer, as rethrowing is the way to reach the exception's type.
std::string FailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void TryCatch(const std::function<void()>& exec,
              const std::function<void(const std::exception_ptr&)>& onFailure) {
    try {
        exec();
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        ReportError("执行异常" + FailureText(failure));
        std::string stack = log::StackTrace();
        std::fprintf(stderr, "%s\n", stack.c_str());
        std::fflush(stderr);
        if (onFailure) onFailure(failure);
    }
}

void FinalFailure(const std::exception_ptr& failure) {
    ReportError("服务执行异常" + FailureText(failure));
    std::string stack = log::StackTrace();
    std::fprintf(stderr, "panic: 服务异常 restart\n\n%s\n", stack.c_str());
    // _Exit flushes no stdio buffers and runs no destructors, so both streams are flushed first.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(2);
}

}  // namespace qorm::app
