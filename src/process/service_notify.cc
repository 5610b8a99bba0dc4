#include "process/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstring>
#include <utility>

#include "log/log.h"

namespace velquor::process {
namespace {

// CLOCK_MONOTONIC in microseconds, the clock a service manager compares reloads against.
unsigned long long monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000;
}

}  // namespace

void ServiceNotifier::ready(std::string status) {
  serving_ = std::move(status);
  send("READY=1\nSTATUS=" + serving_);
}

void ServiceNotifier::reloading() {
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonicMicros()) + "\nSTATUS=Reloading the configuration");
}

void ServiceNotifier::reloaded(bool successful) {
  send("READY=1\nSTATUS=" + serving_ + (successful ? "" : "; the last reload failed, the running configuration stays"));
}

void ServiceNotifier::stopping() { send("STOPPING=1\nSTATUS=Shutting down"); }

void ServiceNotifier::send(const std::string& state) {
  // The environment stays as it is: every later notification reads NOTIFY_SOCKET again.
  // 0 means there is no service manager to tell; a negative value is the errno of the send.
  int sent = sd_notify(0, state.c_str());
  if (sent >= 0) return;
  const std::string_view first = std::string_view(state).substr(0, state.find('\n'));
  log::GetLog("ServiceNotify").warn("Service manager notification failed",
                                    {{"error", std::strerror(-sent)}, {"state", first}});
}

}  // namespace velquor::process
