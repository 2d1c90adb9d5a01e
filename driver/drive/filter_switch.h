// Whether the drives filter at all. The redirector device switches it with
// its start and stop requests; every mount tests it before transforming
// anything and drops what the kernel cached when it flips. The drives see
// only this, not the device behind it.
#pragma once

#include "driver/sharetable/change_listeners.h"

namespace murk::frame {

class FilterSwitch {
 public:
  virtual ~FilterSwitch() = default;
  virtual bool FilteringOn() const = 0;
  // Told when filtering goes on or off.
  virtual sharetable::ChangeListeners& listeners() const = 0;
};

}  // namespace murk::frame
