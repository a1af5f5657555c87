#pragma once

// Exported for the host; the library itself does not use them.
extern "C" {

// Major, minor, patch and build number with dots between, then the release tag.
[[gnu::visibility("default")]] extern const char* vesk_build_version;

// The version, build number and source revision in the form that ident(1) finds in a binary.
[[gnu::visibility("default")]] extern const char* vesk_build_version_id;

[[gnu::visibility("default")]] const char* getVeskBuildVersion();
}
