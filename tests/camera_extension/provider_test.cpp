// The published device: identities, stream order, provider and device properties.
#include "extension_fixture.h"
#include "kavren/core/string.h"
#include "kavren_ids.h"

namespace {

using Provider = ExtensionFixture;

// A null or non-string value gives "(none)", so a missing property fails a comparison with
// readable text instead of dereferencing null.
std::string text_of(const kc::Object* value) {
  const auto* s = kc::cast<kc::String>(value);
  return s != nullptr ? std::string(s->utf8()) : "(none)";
}

TEST_F(Provider, PublishesOneDeviceWithTheSourceThenTheSinkStreamAndFixedIdentifiers) {
  cmio::Device* device = dev->device();
  EXPECT_EQ(device->localized_name(), "KAVREN Camera");
  EXPECT_EQ(device->device_id()->text(), "5F3C2E61-8A9B-4C7D-9E10-4B415652454E");
  EXPECT_EQ(device->legacy_device_id(), "");
  const auto streams = device->streams();
  // Fatal on a mismatch, because the checks below index both entries.
  ASSERT_EQ(streams.size(), 2u);
  // Compares addresses: the device has to list the very stream object the source hands out, and
  // list it at index 0, ahead of the sink's.
  EXPECT_EQ(streams[0].get(), dev->source()->stream());
  EXPECT_EQ(streams[0]->localized_name(), "KAVREN Camera");
  EXPECT_EQ(streams[0]->stream_id()->text(), "5F3C2E61-8A9B-4C7D-9E10-4B415652454F");
  EXPECT_EQ(streams[0]->direction(), cmio::StreamDirection::kSource);
  EXPECT_EQ(streams[1].get(), dev->sink()->stream());
  EXPECT_EQ(streams[1]->localized_name(), "KAVREN Camera Input");
  EXPECT_EQ(streams[1]->stream_id()->text(), "5F3C2E61-8A9B-4C7D-9E10-4B4156524550");
  EXPECT_EQ(streams[1]->direction(), cmio::StreamDirection::kSink);
  for (const auto& s : streams) EXPECT_EQ(s->clock_type(), cmio::StreamClockType::kHostTime);
  EXPECT_EQ(ps->provider()->devices().size(), 1u);
  // The fixture's log sink is in place before SetUp builds and publishes the provider, so "camera"
  // messages from start-up would show here too.
  EXPECT_TRUE(lines().empty());  // nothing failed

  // What the camera tool sees through the client side.
  const cmio::PropertyAddress devices{cmio::kHardwarePropertyDevices, cmio::kObjectPropertyScopeGlobal, 0};
  // Starts at 0, so the comparison below depends on the query having written the device's object
  // ID.
  cmio::ObjectID id = 0;
  uint32_t used = 0;
  // The buffer has room for a single ID, enough for the one device published.
  ASSERT_EQ(cmio::ObjectGetPropertyData(cmio::kObjectSystemObject, &devices, 0, nullptr, sizeof id, &used, &id),
            cmio::kStatusOk);
  EXPECT_EQ(id, device->object_id());
}

TEST_F(Provider, ProviderPropertiesAnswerOnlyTheKeysAskedFor) {
  auto name_only = ps->provider_properties({cmio::kPropertyProviderName}, nullptr);
  EXPECT_EQ(text_of(name_only->value(cmio::kPropertyProviderName)), "KAVREN Camera");
  EXPECT_EQ(name_only->value(cmio::kPropertyProviderManufacturer), nullptr);
  // The manufacturer was not requested, so it is absent from the answer rather than present with
  // an empty value.
  EXPECT_EQ(name_only->states()->size(), 1u);

  auto both = ps->provider_properties({cmio::kPropertyProviderName, cmio::kPropertyProviderManufacturer}, nullptr);
  EXPECT_EQ(text_of(both->value(cmio::kPropertyProviderManufacturer)), "KAVREN");
  EXPECT_EQ(text_of(both->value(cmio::kPropertyProviderName)), "KAVREN Camera");
  EXPECT_EQ(ps->available_properties(),
            (cmio::PropertySet{cmio::kPropertyProviderManufacturer, cmio::kPropertyProviderName}));

  // Hands the provider's own answer back to it; only the acceptance is checked, not any effect on
  // later reads.
  EXPECT_TRUE(ps->set_provider_properties(cmio::ProviderProperties::make(both->states()).get(), nullptr));
  // An unknown key is not an error: the result is still an object, with no states in it.
  EXPECT_EQ(ps->provider_properties({"SomethingElse"}, nullptr)->states()->size(), 0u);
}

TEST_F(Provider, DevicePropertiesAreVirtualTransportAndModel) {
  // "Other" is a key the device does not offer; three keys go in and the count below expects two
  // answers.
  auto p = dev->device_properties({cmio::kPropertyDeviceTransportType, cmio::kPropertyDeviceModel, "Other"}, nullptr);
  const auto* transport = kc::cast<kc::Number>(p->value(cmio::kPropertyDeviceTransportType));
  // Stops the test before the next line would dereference a missing or non-numeric value.
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->int32_value(), 0x76697274);
  EXPECT_EQ(text_of(p->value(cmio::kPropertyDeviceModel)), "KAVREN Camera");
  EXPECT_EQ(p->states()->size(), 2u);
  EXPECT_TRUE(dev->set_device_properties(p.get(), nullptr));
  EXPECT_EQ(dev->available_properties(),
            (cmio::PropertySet{cmio::kPropertyDeviceTransportType, cmio::kPropertyDeviceModel}));
}

TEST_F(Provider, EveryClientConnectsAndDisconnectingDoesNothing) {
  // The same result is expected for each signing identifier, so acceptance does not depend on who
  // connects.
  for (const char* id : {kavren::kCamToolSigningId, "org.example.viewer", ""}) {
    auto client = cmio::Client::make(id, 1);
    EXPECT_TRUE(ps->connect_client(client.get(), nullptr));
    ps->disconnect_client(client.get());
  }
  // Disconnecting is checked only through the log: no "camera" line may appear after the three
  // rounds.
  EXPECT_TRUE(lines().empty());
}

}  // namespace
