// KRProviderSource: publishes the one virtual camera device and answers the provider's properties.
#pragma once

#include <memory>

#include "kavren/cmio/extension.h"
#include "kr_device_source.h"

class KRProviderSource final : public kavren::cmio::ProviderSource,
                               public std::enable_shared_from_this<KRProviderSource> {
 public:
  // Makes the provider and the device source and adds the device; a failure is logged and the
  // provider source is returned all the same.
  static std::shared_ptr<KRProviderSource> init();

  bool connect_client(kavren::cmio::Client* client, kavren::core::Ref<kavren::cmio::Error>* error) override;
  void disconnect_client(kavren::cmio::Client* client) override;
  kavren::core::Ref<kavren::cmio::ProviderProperties> provider_properties(
      const kavren::cmio::PropertySet& keys, kavren::core::Ref<kavren::cmio::Error>* error) override;
  bool set_provider_properties(const kavren::cmio::ProviderProperties* properties,
                               kavren::core::Ref<kavren::cmio::Error>* error) override;
  kavren::cmio::PropertySet available_properties() const override;

  kavren::cmio::Provider* provider() const { return provider_.get(); }
  KRDeviceSource* dev() const { return dev_.get(); }

 private:
  KRProviderSource() = default;
  kavren::core::Ref<kavren::cmio::Provider> provider_;
  std::shared_ptr<KRDeviceSource> dev_;
};
