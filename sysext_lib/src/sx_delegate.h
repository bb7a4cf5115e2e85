// SXDelegate: the one delegate of every request the library submits. It records each answer in
// the process-wide fields; it has no fields of its own and does not tell requests apart.
#pragma once

#include "kavren/sysext/request.h"
#include "kavren_sysext.h"

class KAVREN_SYSEXT_EXPORT SXDelegate final : public kavren::sysext::RequestDelegate {
 public:
  kavren::sysext::ReplacementAction action_for_replacing(
      kavren::sysext::Request* request, const kavren::sysext::ExtensionProperties& existing,
      const kavren::sysext::ExtensionProperties& replacement) override;
  void needs_user_approval(kavren::sysext::Request* request) override;
  void did_finish(kavren::sysext::Request* request, kavren::sysext::RequestResult result) override;
  void did_fail(kavren::sysext::Request* request, const kavren::sysext::Error& error) override;
  void found_properties(kavren::sysext::Request* request,
                        const std::vector<kavren::sysext::ExtensionProperties>& properties) override;
};
