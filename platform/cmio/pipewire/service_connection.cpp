// The connection to the PipeWire server, the registry of peers and links, and the back end of the
// extension-side objects.
#include "service_connection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../src/backend.h"
#include "kavren/cmio/properties.h"
#include "kavren/cmio/stream_format.h"
#include "kavren/core/connection_lost.h"
#include "kavren/core/number.h"
#include "kavren/core/service_notify.h"
#include "kavren/core/string.h"
#include "node_owner.h"
#include "peer_identity.h"
#include "sink_node.h"
#include "source_node.h"

namespace kavren::cmio::pw_backend {

const log::Logger g_service_log("cmio.pipewire", "service");

namespace {

constexpr uint64_t kRetryIntervalNs = 1'000'000'000;

// What the source stream offers, read from its stream source (on the provider's client queue).
OfferedFormats read_offered(Stream* stream) {
  OfferedFormats out;
  auto source = stream->source();
  if (!source) return out;
  const core::Array* formats = source->formats();
  for (size_t i = 0; formats != nullptr && i < formats->size(); ++i) {
    const auto* f = core::cast<StreamFormat>(formats->at(i));
    const media::Dimensions d = f != nullptr ? f->format_description()->dimensions() : media::Dimensions{0, 0};
    out.sizes.push_back({d.width, d.height});
    if (i == 0 && f != nullptr) {  // durations are frame lengths: the longest is the lowest rate
      const media::Time longest = f->max_frame_duration(), shortest = f->min_frame_duration();
      out.rates.min = SPA_FRACTION(uint32_t(longest.timescale), uint32_t(longest.value));
      out.rates.max = SPA_FRACTION(uint32_t(shortest.timescale), uint32_t(shortest.value));
    }
  }
  auto props = source->stream_properties({kPropertyStreamActiveFormatIndex, kPropertyStreamFrameDuration}, nullptr);
  if (const auto* index = core::cast<core::Number>(props->value(kPropertyStreamActiveFormatIndex))) {
    out.effective = index->int64_value();
  }
  const media::Time duration = media::time_from_dictionary(props->value(kPropertyStreamFrameDuration));
  out.rates.preferred = media::is_valid(duration) && duration.value > 0
                            ? SPA_FRACTION(uint32_t(duration.timescale), uint32_t(duration.value))
                            : SPA_FRACTION(30, 1);
  return out;
}

// The device model its source reports, for the node properties.
std::string read_model(Device* device) {
  auto source = device->source();
  if (!source) return "";
  auto props = source->device_properties({kPropertyDeviceModel}, nullptr);
  const auto* model = core::cast<core::String>(props->value(kPropertyDeviceModel));
  return model != nullptr ? std::string(model->utf8()) : std::string();
}

uint32_t dict_id(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return value != nullptr ? uint32_t(std::strtoul(value, nullptr, 10)) : SPA_ID_INVALID;
}

}  // namespace

ServiceConnection& ServiceConnection::instance() {
  static ServiceConnection* const connection = new ServiceConnection();  // never destroyed: its loop runs to the end
  return *connection;
}

ServiceConnection::ServiceConnection() : completions_(dispatch::Queue::make_serial("cmio.service.completions")) {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("kavren-cmio", nullptr);
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  retry_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), on_retry, this);
  pw_thread_loop_start(loop_);
}

ServiceConnection::Lock::Lock(ServiceConnection& c) : loop_(c.loop_) { pw_thread_loop_lock(loop_); }
ServiceConnection::Lock::~Lock() { pw_thread_loop_unlock(loop_); }

void ServiceConnection::serve(Provider* provider) {
  Lock lock(*this);
  for (auto& p : providers_) {
    if (p.get() == provider) return;
  }
  providers_.push_back(core::Ref<Provider>::retain(provider));
  for (auto& device : provider->devices()) expected_nodes_ += device->streams().size();
  if (core_ != nullptr) {
    publish(provider);
  } else if (!retry_armed_) {
    connect_now();
  }
}

// ---- connecting, losing and finding the server again

void ServiceConnection::connect_now() {
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    e.done = on_core_done;
    return e;
  }();
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_global;
    e.global_remove = on_global_remove;
    return e;
  }();
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    if (!unreachable_logged_) {
      g_service_log.log_error("no PipeWire server is reachable (%{public}s); trying again every second",
                              std::strerror(errno));
      unreachable_logged_ = true;
    }
    schedule_retry(kRetryIntervalNs);
    return;
  }
  if (unreachable_logged_ || ever_connected_) g_service_log.log_default("connected to the PipeWire server");
  unreachable_logged_ = false;
  ever_connected_ = true;
  ++generation_;
  published_nodes_ = 0;
  server_answered_ = false;
  pw_core_add_listener(core_, &core_listener_, &core_events, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
  for (auto& provider : providers_) publish(provider.get());
}

void ServiceConnection::schedule_retry(uint64_t delay_ns) {
  timespec value{time_t(delay_ns / 1'000'000'000), long(delay_ns % 1'000'000'000)};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retry_, &value, nullptr, false);
  retry_armed_ = true;
}

void ServiceConnection::on_retry(void* data, uint64_t) {
  auto* self = static_cast<ServiceConnection*>(data);
  self->retry_armed_ = false;
  if (self->lost_) self->tear_down();
  if (self->core_ == nullptr) self->connect_now();
}

// The connection cannot be closed from inside its own error event: the retry timer does it.
void ServiceConnection::on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<ServiceConnection*>(data);
  if (!core::connection_lost_on_error(id, res) || self->lost_) return;
  if (self->server_answered_) {
    g_service_log.log_error("the PipeWire connection went away (%{public}s: %{public}s); connecting again",
                            message != nullptr ? message : "", std::strerror(-res));
  }
  self->lost_ = true;
  self->schedule_retry(1);
}

// Every peer of the old server is gone with it: the streams they started stop.
void ServiceConnection::tear_down() {
  for (auto& [id, link] : links_) {
    if (link->feeder) retire(std::move(link->feeder));
    spa_hook_remove(&link->listener);
    pw_proxy_destroy(link->proxy);
  }
  links_.clear();
  synced_.clear();
  sources_.clear();
  sinks_.clear();
  spa_hook_remove(&registry_listener_);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  registry_ = nullptr;
  spa_hook_remove(&core_listener_);
  pw_core_disconnect(core_);
  core_ = nullptr;
  lost_ = false;
  std::vector<uint32_t> peers;
  for (const auto& [id, peer] : peers_) peers.push_back(id);
  for (uint32_t id : peers) peer_gone(id);
  node_owners_.clear();
  factory_names_.clear();
  client_pids_.clear();
}

// ---- publishing

// The stream sources are read on the provider's client queue; the nodes are made back here.
void ServiceConnection::publish(Provider* provider) {
  provider->client_queue()->async([this, provider = core::Ref<Provider>::retain(provider), generation = generation_] {
    std::vector<std::pair<Published, OfferedFormats>> nodes;
    for (auto& device : provider->devices()) {
      const std::string model = read_model(device.get());
      int index = 0;
      for (auto& stream : device->streams()) {
        OfferedFormats offered;
        if (stream->direction() == StreamDirection::kSource) offered = read_offered(stream.get());
        nodes.push_back({{provider, device, stream, index++, model}, std::move(offered)});
      }
    }
    Lock lock(*this);
    if (core_ == nullptr || lost_ || generation != generation_) return;  // published by the next connection
    for (auto& [p, offered] : nodes) create_node(p, offered);
  });
}

void ServiceConnection::create_node(const Published& p, const OfferedFormats& formats) {
  pw_properties* props = stream_node_properties(p.device.get(), p.model, p.stream.get(), p.index);
  if (p.stream->direction() == StreamDirection::kSource) {
    sources_[p.stream->object_id()] = std::make_unique<SourceNode>(*this, core_, p.stream, props, formats);
  } else {
    sinks_[p.stream->object_id()] = std::make_unique<SinkNode>(*this, core_, p.stream, props);
  }
}

void ServiceConnection::node_published() {
  if (++published_nodes_ != expected_nodes_) return;
  g_service_log.log_default("camera published on the PipeWire server (%zu nodes)", published_nodes_);
  if (!ready_told_) core::notify_ready();
  ready_told_ = true;
}

SourceNode* ServiceConnection::source_node(const Stream* stream) {
  auto it = sources_.find(stream->object_id());
  return it != sources_.end() ? it->second.get() : nullptr;
}

SinkNode* ServiceConnection::sink_node(const Stream* stream) {
  auto it = sinks_.find(stream->object_id());
  return it != sinks_.end() ? it->second.get() : nullptr;
}

// ---- the registry: who owns which node, which links reach ours

void ServiceConnection::on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                                  const spa_dict* props) {
  auto* self = static_cast<ServiceConnection*>(data);
  self->server_answered_ = true;
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    const uint32_t pid = dict_id(props, PW_KEY_SEC_PID);
    self->client_pids_[id] = pid == SPA_ID_INVALID ? 0 : int32_t(pid);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Factory) == 0) {
    const char* name = props != nullptr ? spa_dict_lookup(props, PW_KEY_FACTORY_NAME) : nullptr;
    self->factory_names_[id] = name != nullptr ? name : "";
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    self->node_owners_[id] = owner_of_node(props, self->factory_names_);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    self->link_added(id, dict_id(props, PW_KEY_LINK_OUTPUT_NODE), dict_id(props, PW_KEY_LINK_INPUT_NODE));
  }
}

void ServiceConnection::on_global_remove(void* data, uint32_t id) {
  auto* self = static_cast<ServiceConnection*>(data);
  if (self->links_.count(id) != 0) self->link_removed(id);
  if (self->node_owners_.erase(id) != 0) {
    for (auto& [stream, sink] : self->sinks_) sink->node_gone(id);
  }
  self->factory_names_.erase(id);
  if (self->client_pids_.erase(id) != 0) self->peer_gone(id);
}

bool ServiceConnection::ours(uint32_t node) const {
  for (const auto& [stream, sink] : sinks_) {
    if (sink->node_id() == node) return true;
  }
  for (const auto& [stream, source] : sources_) {
    if (source->node_id() == node) return true;
  }
  return false;
}

void ServiceConnection::link_added(uint32_t id, uint32_t output_node, uint32_t input_node) {
  static const pw_link_events events = [] {
    pw_link_events e{};
    e.version = PW_VERSION_LINK_EVENTS;
    e.info = on_link_info;
    return e;
  }();
  if (!ours(output_node) && !ours(input_node)) return;
  auto link = std::make_unique<Link>();
  link->connection = this;
  link->id = id;
  link->output_node = output_node;
  link->input_node = input_node;
  link->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
  if (link->proxy == nullptr) return;
  pw_link_add_listener(reinterpret_cast<pw_link*>(link->proxy), &link->listener, &events, link.get());
  links_[id] = std::move(link);
  if (SinkNode* sink = sink_with_node(input_node)) sink->link_made(id);
}

SinkNode* ServiceConnection::sink_with_node(uint32_t node_id) {
  for (auto& [stream, sink] : sinks_) {
    if (sink->node_id() == node_id) return sink.get();
  }
  return nullptr;
}

void ServiceConnection::on_link_info(void* data, const pw_link_info* info) {
  auto* link = static_cast<Link*>(data);
  if ((info->change_mask & PW_LINK_CHANGE_MASK_STATE) == 0) return;
  // The server may report a renegotiation only by its end: paused, with the new format.
  const bool new_format = (info->change_mask & PW_LINK_CHANGE_MASK_FORMAT) != 0;
  if (info->state >= PW_LINK_STATE_PAUSED && link->announced && new_format) {
    link->connection->feeder_renegotiated(*link);
  }
  if (info->state >= PW_LINK_STATE_PAUSED && !link->announced) link->connection->announce(*link, true);
  if (info->state < PW_LINK_STATE_INIT && link->announced) link->connection->announce(*link, false);
  if (info->state >= PW_LINK_STATE_INIT && link->was_active &&
      (info->state < PW_LINK_STATE_PAUSED || (info->state == PW_LINK_STATE_PAUSED && new_format))) {
    link->renegotiating = true;
  }
  if (info->state == PW_LINK_STATE_ACTIVE) link->was_active = true;
  if (info->state == PW_LINK_STATE_PAUSED && link->renegotiating) {
    link->renegotiating = false;
    link->connection->reactivate(*link);
  }
}

// A renegotiated link between running nodes is left paused by the server (links are activated
// when a node starts); our node is started again so that the link carries frames again.
void ServiceConnection::reactivate(const Link& link) {
  if (SinkNode* sink = sink_with_node(link.input_node)) sink->restart();
  for (auto& [stream, source] : sources_) {
    if (source->node_id() == link.output_node) source->restart();
  }
}

// A feeder or consumer comes (its link works) or goes (the link failed or went).
void ServiceConnection::announce(Link& link, bool up) {
  link.announced = up;
  if (up) {
    feeder_came(link);
  } else {
    feeder_went(link);
  }
  for (auto& [stream, source] : sources_) {
    if (source->node_id() != link.output_node) continue;
    if (up) {
      auto owner = node_owners_.find(link.input_node);
      const bool known = owner != node_owners_.end() && owner->second.known;
      source->consumer_linked(link.id, peer_client(known ? owner->second.client : SPA_ID_INVALID));
    } else {
      source->consumer_unlinked(link.id);
    }
  }
}

core::Ref<Client> ServiceConnection::feeder_client(uint32_t node) const {
  int32_t pid = 0;
  if (auto owner = node_owners_.find(node); owner != node_owners_.end() && owner->second.known) {
    auto process = client_pids_.find(owner->second.client);
    if (process != client_pids_.end()) pid = process->second;
  }
  return Client::make(signing_identifier_of_process(pid), pid);
}

void ServiceConnection::feeder_came(Link& link) {
  SinkNode* sink = sink_with_node(link.input_node);
  if (sink == nullptr) return;
  link.feeder = feeder_client(link.output_node);
  sink->feeder_linked(link.id, link.output_node, link.feeder.get());
}

void ServiceConnection::feeder_went(Link& link) {
  if (!link.feeder) return;
  if (SinkNode* sink = sink_with_node(link.input_node)) sink->feeder_unlinked(link.id);
  retire(std::move(link.feeder));
}

// The same process with the same program is the same feeder; anything else is a new one, decided
// on afresh.
void ServiceConnection::feeder_renegotiated(Link& link) {
  if (!link.feeder) return;
  core::Ref<Client> now = feeder_client(link.output_node);
  if (now->pid() == link.feeder->pid() && now->signing_identifier() == link.feeder->signing_identifier()) return;
  feeder_went(link);
  feeder_came(link);
}

void ServiceConnection::link_removed(uint32_t id) {
  auto it = links_.find(id);
  if (it == links_.end()) return;
  std::unique_ptr<Link> link = std::move(it->second);
  links_.erase(it);
  if (link->announced) announce(*link, false);
  if (SinkNode* sink = sink_with_node(link->input_node)) sink->link_gone(id);
  spa_hook_remove(&link->listener);
  pw_proxy_destroy(link->proxy);
}

// The client object of a consumer's server client, made once (every consumer is served, so its
// identity decides nothing).
Client* ServiceConnection::peer_client(uint32_t pw_client_id) {
  auto it = peers_.find(pw_client_id);
  if (it != peers_.end()) return it->second.get();
  auto pid = client_pids_.find(pw_client_id);
  const int32_t process = pid != client_pids_.end() ? pid->second : 0;
  auto client = Client::make(signing_identifier_of_process(process), process);
  Client* raw = client.get();
  peers_[pw_client_id] = std::move(client);
  return raw;
}

void ServiceConnection::peer_gone(uint32_t pw_client_id) {
  auto it = peers_.find(pw_client_id);
  if (it == peers_.end()) return;
  core::Ref<Client> client = std::move(it->second);
  peers_.erase(it);
  retire(std::move(client));
}

void ServiceConnection::retire(core::Ref<Client> client) {
  for (auto& provider : providers_) {
    provider->client_queue()->async([this, provider, client] {
      starts_.disconnect(client.get());
      if (!forget_connection(provider.get(), client.get())) return;
      if (auto source = provider->source()) source->disconnect_client(client.get());
    });
  }
}

// ---- work on the client queue

Provider* ServiceConnection::provider_of(const Stream* stream) {
  for (auto& provider : providers_) {
    for (auto& device : provider->devices()) {
      for (auto& s : device->streams()) {
        if (s.get() == stream) return provider.get();
      }
    }
  }
  return nullptr;
}

bool ServiceConnection::connect_once(Provider* provider, Client* client) {
  {
    std::lock_guard<std::mutex> lock(connected_mutex_);
    if (connected_[client->client_id()].count(provider) != 0) return true;
  }
  auto source = provider->source();
  if (!source || !source->connect_client(client, nullptr)) return false;
  std::lock_guard<std::mutex> lock(connected_mutex_);
  connected_[client->client_id()].insert(provider);
  return true;
}

bool ServiceConnection::forget_connection(Provider* provider, Client* client) {
  std::lock_guard<std::mutex> lock(connected_mutex_);
  auto it = connected_.find(client->client_id());
  if (it == connected_.end() || it->second.erase(provider) == 0) return false;
  if (it->second.empty()) connected_.erase(it);
  return true;
}

void ServiceConnection::start_for(Stream* stream, Client* client, std::function<void(Status)> done) {
  Provider* provider = provider_of(stream);
  if (provider == nullptr) return;
  provider->client_queue()->async([this, provider = core::Ref<Provider>::retain(provider),
                                   stream = core::Ref<Stream>::retain(stream), client = core::Ref<Client>::retain(client),
                                   done = std::move(done)] {
    const Status status = connect_once(provider.get(), client.get()) ? starts_.start(stream.get(), client.get())
                                                                      : kStatusNotPermitted;
    Lock lock(*this);
    done(status);
  });
}

void ServiceConnection::stop_for(Stream* stream, Client* client) {
  Provider* provider = provider_of(stream);
  if (provider == nullptr) return;
  provider->client_queue()->async([this, stream = core::Ref<Stream>::retain(stream),
                                   client = core::Ref<Client>::retain(client)] {
    (void)starts_.stop(stream.get(), client.get());
  });
}

void ServiceConnection::refresh_formats(Stream* stream) {
  Provider* provider = provider_of(stream);
  if (provider == nullptr) return;
  provider->client_queue()->async([this, stream = core::Ref<Stream>::retain(stream)] {
    const OfferedFormats offered = read_offered(stream.get());
    Lock lock(*this);
    if (SourceNode* node = source_node(stream.get())) node->offer(offered);
  });
}

// Exactly what a client's property write does: the active format index and the frame duration.
void ServiceConnection::pick_format(Stream* stream, int64_t index, spa_fraction rate) {
  Provider* provider = provider_of(stream);
  if (provider == nullptr) return;
  provider->client_queue()->async([this, stream = core::Ref<Stream>::retain(stream), index, rate] {
    auto source = stream->source();
    if (!source) return;
    auto props = StreamProperties::make(nullptr);
    props->set(kPropertyStreamActiveFormatIndex, core::Number::make(index).get());
    if (rate.num > 0 && rate.denom > 0) {
      props->set(kPropertyStreamFrameDuration,
                 media::time_to_dictionary(media::make_time(int64_t(rate.denom), int32_t(rate.num))).get());
    }
    source->set_stream_properties(props.get(), nullptr);
    const OfferedFormats offered = read_offered(stream.get());
    Lock lock(*this);
    if (SourceNode* node = source_node(stream.get())) node->offer(offered);
  });
}

void ServiceConnection::on_loop(std::function<void()> work) {
  auto* item = new std::function<void()>(std::move(work));
  auto run = [](spa_loop*, bool, uint32_t, const void* data, size_t, void*) -> int {
    std::unique_ptr<std::function<void()>> owned(*static_cast<std::function<void()>* const*>(data));
    (*owned)();
    return 0;
  };
  Lock lock(*this);  // one producer at a time on the loop's invoke queue
  pw_loop_invoke(pw_thread_loop_get_loop(loop_), run, 0, &item, sizeof item, false, nullptr);
}

void ServiceConnection::destroy_link(uint32_t link_id) {
  if (registry_ != nullptr) pw_registry_destroy(registry_, link_id);
}

// A node whose port has buffers keeps them while it runs, so a link that lost the memory of those
// buffers is only mended by suspending both ends. The commands and the
// sync travel in order: by the time the server answers the sync, it has suspended the nodes and
// its messages to our node have arrived here before that answer.
void ServiceConnection::renegotiate_links_into(uint32_t node_id, std::function<void()> done) {
  if (registry_ == nullptr || core_ == nullptr) return;  // the nodes go with the connection
  suspend_node(node_id);
  for (const auto& [id, link] : links_) {
    if (link->input_node == node_id) suspend_node(link->output_node);
  }
  synced_[pw_core_sync(core_, PW_ID_CORE, 0)] = std::move(done);
}

void ServiceConnection::suspend_node(uint32_t node_id) {
  auto* node = static_cast<pw_node*>(pw_registry_bind(registry_, node_id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (node == nullptr) return;
  const spa_command suspend = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
  pw_node_send_command(node, &suspend);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
}

void ServiceConnection::on_core_done(void* data, uint32_t id, int seq) {
  auto* self = static_cast<ServiceConnection*>(data);
  auto it = self->synced_.find(seq);
  if (id != PW_ID_CORE || it == self->synced_.end()) return;
  std::function<void()> done = std::move(it->second);
  self->synced_.erase(it);
  done();
}

}  // namespace kavren::cmio::pw_backend

// ---- the back end of the extension-side objects

namespace kavren::cmio::backend {

using pw_backend::ServiceConnection;

void service_started(Provider* provider) { ServiceConnection::instance().serve(provider); }

void sample_sent(Stream* stream, media::SampleBuffer* sample, uint32_t, uint64_t) {
  auto& c = ServiceConnection::instance();
  ServiceConnection::Lock lock(c);
  if (auto* node = c.source_node(stream)) node->send(sample);
}

void consume(Stream* stream, Client* client, ConsumeCompletion completion) {
  auto& c = ServiceConnection::instance();
  ServiceConnection::Lock lock(c);
  if (auto* node = c.sink_node(stream)) return node->consume(client, std::move(completion));
  c.completions()->async([completion = std::move(completion)] {
    auto error = Error::make(kStatusBadObject, "the sink stream is not published");
    completion(nullptr, 0, kDiscontinuityNone, false, error.get());
  });
}

// A buffer the extension has consumed goes back to its feeder when the extension releases it;
// that return is what the feeder sees.
void scheduled_output_changed(Stream*, const ScheduledOutput&) {}

void properties_changed(Stream* stream, const core::Dictionary* states) {
  if (stream->direction() != StreamDirection::kSource || states->get(kPropertyStreamActiveFormatIndex) == nullptr) {
    return;
  }
  auto& c = ServiceConnection::instance();
  ServiceConnection::Lock lock(c);
  c.refresh_formats(stream);
}

}  // namespace kavren::cmio::backend
