/*
 * Answers whether the internet can be reached, either by opening real connections or mainly from
 * the machine's connected state. IsInternetConnected tries one address and then a fallback, each
 * through tryAddress, which runs the blocking connection on a separate thread while the caller
 * keeps pumping window messages. The addresses and the time limit come from one mutex-guarded
 * settings store, copied out per call.
 */
#include "helpers/talvoInternetTools.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "helpers/talvoWindowTools.h"
#include "platform/downloads/http_client.h"
#include "platform/machine.h"

namespace nimbrel {

namespace {

struct SettingsStore {
  std::mutex mutex;
  TInternetCheckSettings settings;
};

SettingsStore& store() {
  static SettingsStore s;
  return s;
}

// Shared ownership keeps this alive for the detached thread after the waiting caller has returned.
struct Attempt {
  std::atomic<bool> connected{false};
  std::atomic<bool> done{false};
};

// Starts one connection attempt on a thread of its own and waits for it as the settings say.
// The thread is detached: it may end after the wait, and it only touches the shared attempt.
bool tryAddress(const std::shared_ptr<Attempt>& attempt, const std::string& url,
                std::chrono::milliseconds limit) {
  if (url.empty()) return attempt->connected.load();
  std::thread([attempt, url, limit] {
    // The result is stored before done, so a waiter that sees done set also sees the final result.
    if (platform::http::canConnect(url, limit)) attempt->connected = true;
    attempt->done = true;
  }).detach();
  auto start = std::chrono::steady_clock::now();
  constexpr auto kStep = std::chrono::milliseconds(500);
  while (!attempt->done.load() && std::chrono::steady_clock::now() - start <= limit) {
    // Short sleeps let a finished attempt end the wait within about 10 ms, while messages are
    // pumped only once per step of up to 500 ms.
    for (auto waited = std::chrono::milliseconds(0); waited < kStep && !attempt->done.load();
         waited += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PumpWindowMessages();
  }
  return attempt->connected.load();
}

}  // namespace

TInternetCheckSettings InternetCheckSettings() {
  std::lock_guard lock(store().mutex);
  return store().settings;
}

void SetInternetCheckSettings(TInternetCheckSettings settings) {
  std::lock_guard lock(store().mutex);
  store().settings = std::move(settings);
}

bool IsInternetConnected(std::string_view url) {
  if (!platform::Machine::current()->state().internetConnected) return false;
  TInternetCheckSettings settings = InternetCheckSettings();
  auto first = std::make_shared<Attempt>();
  std::string address = url.empty() ? settings.ConnectivityCheckURL : std::string(url);
  if (tryAddress(first, address, settings.AttemptLimit)) return true;
  // The fallback gets its own Attempt, so the first thread can still report into its own. That
  // result is read again below, and a late success counts.
  auto fallback = std::make_shared<Attempt>();
  bool connected = tryAddress(fallback, settings.ConnectivityFallbackURL, settings.AttemptLimit);
  return connected || first->connected.load();
}

bool IsInternetReachable(int timeoutMs, bool pingBeforeVista) {
  auto state = platform::Machine::current()->state();
  if (!state.internetConnected) return false;
  // Windows Vista is version 6.0, so from there on the connected state alone decides and timeoutMs
  // is not used.
  if (!pingBeforeVista || state.os.major >= 6) return true;
  std::string host = InternetCheckSettings().ReachabilityPingHost;
  if (host.empty()) return false;
  // A timeout of zero or less becomes 1 ms.
  return platform::http::canConnect("http://" + host + "/",
                                    std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 1));
}

}  // namespace nimbrel
