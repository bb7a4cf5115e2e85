// kavren_camera_extension: publishes "KAVREN Camera" and then only answers the camera service.
// The camera service ends it; SIGTERM or SIGINT end it cleanly with exit code 0.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "kavren/cmio/extension.h"
#include "kavren/core/run_loop.h"
#include "kr_log.h"
#include "kr_provider_source.h"

namespace {
std::shared_ptr<KRProviderSource> ps;  // kept for the life of the process
}

int main() {
  // Blocked before any thread exists, so every thread inherits the mask and only the watcher
  // below receives the signals, outside any signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  g_log.log_default("KAVREN Camera extension starting");
  ps = KRProviderSource::init();
  kavren::cmio::start_service(ps->provider());

  std::thread([stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    kavren::core::stop_main_run_loop();
  }).detach();
  kavren::core::run_main_run_loop();
  // Every object of the extension lives until the process ends and has no tear-down: the device
  // queue, the timers and the service's queues may still be running, so the process ends here
  // without running static destructors under their feet.
  std::fflush(stderr);
  std::_Exit(0);
}
