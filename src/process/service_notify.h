// Tells the service manager where the gateway's lifecycle stands, through sd_notify(3):
// ready once both listeners accept and a configuration is installed, reloading for the
// length of a reload, stopping when the shutdown begins. Outside a service manager
// (NOTIFY_SOCKET unset) every call does nothing.
//
//   ServiceNotifier notifier;
//   notifier.ready("Serving on 0.0.0.0:8080, support server on 127.0.0.1:8081");
//   { ReloadNotice notice(notifier, successful); ... }  // RELOADING=1, then READY=1
//   notifier.stopping();
//
// Only the main thread calls these; a failed notification is logged at warn and changes
// nothing else.
#pragma once

#include <string>

namespace velquor::process {

class ServiceNotifier {
 public:
  // READY=1 with `status` as the STATUS= line; the text is kept for the READY=1 that ends
  // each reload.
  void ready(std::string status);
  // RELOADING=1 with MONOTONIC_USEC= (which managers that know Type=notify-reload ask for).
  void reloading();
  // READY=1 again after a reload, whatever its outcome: the gateway serves either way. The
  // STATUS= line says when the reload failed and the running configuration stayed.
  void reloaded(bool successful);
  // STOPPING=1.
  void stopping();

 private:
  void send(const std::string& state);

  std::string serving_;
};

// RELOADING=1 when made, READY=1 when it goes, however the reload ends; `successful` is read
// then, so it may change in between.
class ReloadNotice {
 public:
  ReloadNotice(ServiceNotifier& notifier, const bool& successful) : notifier_(notifier), successful_(successful) {
    notifier_.reloading();
  }
  ReloadNotice(ServiceNotifier&, const bool&&) = delete;  // the outcome must outlive the notice
  ~ReloadNotice() { notifier_.reloaded(successful_); }
  ReloadNotice(const ReloadNotice&) = delete;
  ReloadNotice& operator=(const ReloadNotice&) = delete;

 private:
  ServiceNotifier& notifier_;
  const bool& successful_;
};

}  // namespace velquor::process
