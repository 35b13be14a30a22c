// The Capabilities class: what a unit can do, as a snapshot of plain Python
// values made by the Session.capabilities getter. It holds no reference to
// the session and never changes once made.
#pragma once

#include "python/capabilities_snapshot.h"
#include "python/py.h"

namespace kestro::py {

PyObject* capabilities_type();

// A new Capabilities object holding `snapshot`; null with a Python error set
// (the snapshot is dropped).
PyObject* new_capabilities(CapabilitiesSnapshot snapshot);

}  // namespace kestro::py
