#pragma once
// The one start-up routine that installs every hook and registry the profile model calls into.
//
// A profile is judged by code above its library (catalog lookups, site rules); until that code is
// installed a profile naming a catalog id, or carrying site defaults, is refused rather than read
// with whatever happens to be missing. The application and every tool call this first thing, before
// any profile is read and before worker threads exist. Calling it again changes nothing.

namespace kt {

void install_startup_hooks();

} // namespace kt
