#pragma once
// The adapter an update is for, as its front end hands it to the engine: the family
// discovery decided and what the version query learned. A copy taken when the run
// starts: the engine reads it and changes nothing of the front end's.
#include <string>

#include "hid/DeviceFamily.h"
#include "identity/UpdateSession.h"
#include "identity/VersionText.h"

namespace korbex {

struct AdapterIdentity {
  bool flashLoader = false;
  bool twoStage = false;
  // The numbers of the last version reply, as the caption shows them.
  VersionNumbers version;
  // The update writes section 3 alone (the session's singleNumberVersion).
  bool singleNumberVersion = false;
  // "<title> (Device: v…)" after a version reply, else the title; no line feed.
  std::u16string caption;

  // The caption's version part ("v1.2", "v10 betaab").
  std::string VersionText() const { return FormatVersion('v', version, true); }
};

// The identity from the family flags and the session as the version query left them.
AdapterIdentity IdentifyAdapter(const DeviceFamily& family, const UpdateSession& session, std::u16string caption);

// The numbers the last version reply gave, as the caption shows them.
VersionNumbers ShownVersion(const UpdateSession& session);

}  // namespace korbex
