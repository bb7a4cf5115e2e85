/*
 * Builds the camera provider and registers its one device, then answers the service's calls about
 * the provider. init makes the provider first and the device source second, then joins them with
 * add_device; the object holds on to both. Later service calls touch neither: property answers are
 * built from constants on each request, and clients come and go without any state being kept.
 */
#include "kr_provider_source.h"

#include "kavren/core/string.h"
#include "kavren_ids.h"
#include "kr_log.h"

namespace kc = kavren::core;
namespace cmio = kavren::cmio;

namespace {
constexpr char kManufacturer[] = "KAVREN";
}

std::shared_ptr<KRProviderSource> KRProviderSource::init() {
  // Plain new, because the private constructor is out of reach of std::make_shared.
  std::shared_ptr<KRProviderSource> self(new KRProviderSource());
  self->provider_ = cmio::Provider::make(self, nullptr);  // the service supplies the client queue
  self->dev_ = KRDeviceSource::init();
  kc::Ref<cmio::Error> error;
  if (!self->provider_->add_device(self->dev_->device(), &error)) {
    g_log.log_error("add device failed: %{public}@", error.get());
  }
  return self;
}

bool KRProviderSource::connect_client(cmio::Client* /*client*/, kc::Ref<cmio::Error>* /*error*/) {
  return true;  // every client may connect; which one may feed the sink is decided at its start
}

void KRProviderSource::disconnect_client(cmio::Client* /*client*/) {}

kc::Ref<cmio::ProviderProperties> KRProviderSource::provider_properties(const cmio::PropertySet& keys,
                                                                        kc::Ref<cmio::Error>* /*error*/) {
  auto properties = cmio::ProviderProperties::make(kc::Dictionary::make().get());
  // Only the keys asked for are answered; available_properties must list the same keys as are
  // handled here.
  if (keys.count(cmio::kPropertyProviderManufacturer) != 0) {
    properties->set(cmio::kPropertyProviderManufacturer, kc::String::constant(kManufacturer));
  }
  if (keys.count(cmio::kPropertyProviderName) != 0) {
    properties->set(cmio::kPropertyProviderName, kc::String::constant(kavren::kCameraDeviceName));
  }
  return properties;
}

bool KRProviderSource::set_provider_properties(const cmio::ProviderProperties* /*properties*/,
                                               kc::Ref<cmio::Error>* /*error*/) {
  return true;  // accepted and ignored
}

cmio::PropertySet KRProviderSource::available_properties() const {
  return {cmio::kPropertyProviderManufacturer, cmio::kPropertyProviderName};
}
