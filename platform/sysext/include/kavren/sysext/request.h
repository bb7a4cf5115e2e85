// System-extension requests (the SystemExtensions stand-in): activation and properties requests
// for an extension identifier, answered through a delegate on the request's callback queue, with
// the properties entries and error objects the answers carry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/core/object.h"
#include "kavren/dispatch/queue.h"

namespace kavren::sysext {

// Error codes of the system-extension manager.
inline constexpr int64_t kErrorUnknown = 1;
inline constexpr int64_t kErrorExtensionNotFound = 4;
inline constexpr int64_t kErrorRequestCanceled = 11;

// Results of a request that finished.
using RequestResult = int64_t;
inline constexpr RequestResult kResultCompleted = 0;
inline constexpr RequestResult kResultWillCompleteAfterReboot = 1;

// The delegate's answer when an extension with the same identifier is already installed.
enum class ReplacementAction : int32_t { kCancel = 0, kReplace = 1 };

// One installed (or to be installed) extension as the manager describes it.
struct ExtensionProperties {
  std::optional<std::string> bundle_version;
  std::optional<std::string> bundle_short_version;
  bool enabled = false;
  bool awaiting_user_approval = false;
  bool uninstalling = false;
};

// Why a request failed: an integer code and a text that may be absent.
struct Error {
  int64_t code = 0;
  std::optional<std::string> localized_description;
};

class Request;

// Receives every answer to the requests it is set on, on each request's callback queue.
class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;

  // existing: the installed extension; replacement: the one the request would install.
  virtual ReplacementAction action_for_replacing(Request* request,
                                                 const ExtensionProperties& existing,
                                                 const ExtensionProperties& replacement) = 0;
  virtual void needs_user_approval(Request* request) = 0;
  virtual void did_finish(Request* request, RequestResult result) = 0;
  virtual void did_fail(Request* request, const Error& error) = 0;
  virtual void found_properties(Request* request,
                                const std::vector<ExtensionProperties>& properties) = 0;
};

enum class RequestKind { kActivation, kProperties };

class Request final : public core::Counted<Request, core::fourcc("sxrq")> {
 public:
  // A request for the extension with this identifier whose callbacks run on queue.
  static core::Ref<Request> make_activation(std::string_view identifier, dispatch::Queue* queue);
  static core::Ref<Request> make_properties(std::string_view identifier, dispatch::Queue* queue);

  // The delegate is not owned; set it before the request is submitted.
  void set_delegate(RequestDelegate* delegate) { delegate_ = delegate; }
  RequestDelegate* delegate() const { return delegate_; }

  RequestKind kind() const { return kind_; }
  const std::string& identifier() const { return identifier_; }
  dispatch::Queue* queue() const { return queue_.get(); }

  static void describe(const core::Object* self, std::string* out);

 private:
  friend class core::Counted<Request, core::fourcc("sxrq")>;
  Request(RequestKind kind, std::string_view identifier, dispatch::Queue* queue);
  ~Request() = default;

  RequestKind kind_;
  std::string identifier_;
  core::Ref<dispatch::Queue> queue_;
  RequestDelegate* delegate_ = nullptr;
};

// Hands a request to the system-extension manager; the answer comes later through its delegate.
// The back end (scripted for tests, or the Linux manager) is chosen at link time.
void submit_request(Request* request);

// The manager's side of a callback: runs call with the request's delegate on the request's queue.
// kPost returns at once; kWait returns after the call ran (from any thread but that queue).
// A request without a delegate gets no callbacks.
enum class Delivery { kPost, kWait };
void deliver(Request* request, Delivery delivery, std::function<void(RequestDelegate&)> call);

}  // namespace kavren::sysext
