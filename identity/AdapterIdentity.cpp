/*
 * Builds the adapter identity from the discovered family flags and the session's version fields,
 * turning their nonzero integers into bools and moving the caption in.
 */
#include "identity/AdapterIdentity.h"

namespace korbex {

VersionNumbers ShownVersion(const UpdateSession& session) {
  // The first field is true whenever replySingleNumber is nonzero.
  return {session.replySingleNumber != 0, session.deviceVersion, session.deviceVersionMinor, session.deviceBeta};
}

AdapterIdentity IdentifyAdapter(const DeviceFamily& family, const UpdateSession& session, std::u16string caption) {
  AdapterIdentity a;
  a.flashLoader = family.FlashLoader != 0;
  a.twoStage = family.TwoStage != 0;
  a.version = ShownVersion(session);
  a.singleNumberVersion = session.singleNumberVersion != 0;
  a.caption = std::move(caption);
  return a;
}

}  // namespace korbex
