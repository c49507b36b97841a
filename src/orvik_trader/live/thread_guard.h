#pragma once
// Every background thread of the operator services ends its entry function through
// run_guarded, so an error that escapes it is reported instead of ending the process.
// The daily-log module installs the reporter; without one the error is dropped.
#include <exception>
#include <functional>
#include <string>

namespace orvik::live {

using ThreadErrorReporter = std::function<void(const std::string& thread_name, std::exception_ptr)>;

void set_thread_error_reporter(ThreadErrorReporter reporter);
// Calls fn and reports anything it throws under the thread's name. Never throws.
void run_guarded(const std::string& thread_name, const std::function<void()>& fn) noexcept;
// Names the calling thread for the system's tools (cut to what the platform allows).
void name_this_thread(const std::string& name) noexcept;

}  // namespace orvik::live
