/*
 * Loads the identity key when anything exists at the path; otherwise it generates an Ed25519 key,
 * writes its marshalled form with private permissions and returns it.
 */
#include "node/key_file.h"

#include <system_error>

#include "util/files.h"

namespace larkspan::node {

namespace fs = std::filesystem;

Result<p2p::PrivateKey> loadOrCreateKey(const fs::path& path) {
  std::error_code ec;
  // symlink_status also counts a dangling link as existing, so such a path is read instead of
  // being replaced by a new key.
  const bool exists = fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
  if (exists) {
    auto data = files::ReadAll(path);
    if (!data) return Fail(data.error());
    return p2p::PrivateKey::Unmarshal(p2p::AsBytes(*data));
  }
  auto key = p2p::PrivateKey::GenerateEd25519();
  if (!key) return Fail(key.error());
  const p2p::Bytes encoded = key->Marshal();
  if (path.has_parent_path()) TRY(files::MakePrivateDirs(path.parent_path()));
  TRY(files::WritePrivate(path, p2p::AsText(encoded)));
  return key;
}

}  // namespace larkspan::node
