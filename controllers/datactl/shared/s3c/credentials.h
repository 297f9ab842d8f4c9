// Where the S3 client's credentials come from: the references of the
// storage settings ("static:", "env:", "file:"), or the standard chain of
// the environment and the shared credentials file. Values are read again on
// every request, so that rotated secrets take effect without a restart.
//
// Thread safety: stateless functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "controllers/datactl/cfg/storage.h"
#include "util/kxs3/kxs3.h"

namespace orvane::datactl::shared::s3c {

using CredentialsProvider = std::function<kx::Result<kxs3::Credentials>()>;

// One reference; a file gives its first piece (first) or its last, split at
// every "\n" with nothing trimmed.
kx::Result<std::string> LoadReference(std::string_view ref, bool first);
// The settings' key and secret; errors "S3 key ID load failed: ..." and
// "S3 key secret load failed: ...".
kx::Result<kxs3::Credentials> RetrieveConfigured(const cfg::S3ServiceConfig& s3);
// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN, else the
// profile AWS_PROFILE (or "default") of the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials). The container and
// cloud-instance sources are not reachable here; a caller that needs them
// gives its own provider.
kx::Result<kxs3::Credentials> RetrieveStandardChain();
// RetrieveConfigured when the settings name a key, else the standard chain.
CredentialsProvider ProviderFor(const cfg::S3ServiceConfig& s3);

}  // namespace orvane::datactl::shared::s3c
