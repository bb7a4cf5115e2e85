// The interfaces an extension implements for the camera service: a provider source, a device
// source and a stream source. The service calls them on the provider's client queue. A provider,
// device or stream holds its source weakly: the extension owns its sources.
#pragma once

#include "kavren/cmio/client.h"
#include "kavren/cmio/properties.h"
#include "kavren/cmio/status.h"

namespace kavren::cmio {

class ProviderSource {
 public:
  virtual ~ProviderSource() = default;
  // May refuse a client (false, with an error when one was asked for).
  virtual bool connect_client(Client* client, core::Ref<Error>* error) = 0;
  virtual void disconnect_client(Client* client) = 0;
  virtual core::Ref<ProviderProperties> provider_properties(const PropertySet& keys, core::Ref<Error>* error) = 0;
  virtual bool set_provider_properties(const ProviderProperties* properties, core::Ref<Error>* error) = 0;
  virtual PropertySet available_properties() const = 0;
};

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual core::Ref<DeviceProperties> device_properties(const PropertySet& keys, core::Ref<Error>* error) = 0;
  virtual bool set_device_properties(const DeviceProperties* properties, core::Ref<Error>* error) = 0;
  virtual PropertySet available_properties() const = 0;
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual core::Ref<StreamProperties> stream_properties(const PropertySet& keys, core::Ref<Error>* error) = 0;
  virtual bool set_stream_properties(const StreamProperties* properties, core::Ref<Error>* error) = 0;
  // Asked before a client starts the stream; false refuses the start.
  virtual bool authorized_to_start_stream(Client* client) = 0;
  virtual bool start_stream(core::Ref<Error>* error) = 0;
  virtual bool stop_stream(core::Ref<Error>* error) = 0;
  // The stream formats (an array of StreamFormat), without a new reference.
  virtual const core::Array* formats() const = 0;
  virtual PropertySet available_properties() const = 0;
};

}  // namespace kavren::cmio
