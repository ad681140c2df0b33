// The node identity: where the configuration directory is, reading and atomically replacing the
// identity file (indented JSON, mode 0600), and the node secret and machine fingerprint that
// enrollment stores in it (their internals are in state/fingerprint.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hv::state {

// The identity record; the main task owns the one copy and saves it after every change.
struct State {
  std::string node_id;
  std::string secret;
  std::string fingerprint;
  bool claimed = false;
  // The claim code of a node that --claim-owner is to claim, from its enrollment until the claim
  // is recorded: a start after a crash in between claims this node again instead of enrolling
  // another. Empty otherwise, and then left out of the file.
  std::string claim_code;

  // A node id and a secret are present; nothing else is checked.
  bool enrolled() const { return !node_id.empty() && !secret.empty(); }
};

// The agent's configuration directory ($XDG_CONFIG_HOME/halvorn, else ~/.config/halvorn). Only
// computes the path.
Result<std::string> config_dir();
// ConfigDir() joined with "node.json".
Result<std::string> default_path();

// Reads the identity file. A missing file fails with an error whose cause is err_not_exist().
Result<State> load(const std::string& path);

// Replaces the identity file atomically and durably (temporary file in the same directory, synced,
// renamed, the directory synced), creating missing directories with mode 0700; the file ends with
// mode 0600.
Error save(const std::string& path, const State& st);

// Makes sure save(path, ...) can write its file before there is anything to save: creates the
// missing directories as save does, then a temporary beside the file with the file's mode, writes
// and syncs as many bytes as the largest identity takes (a node id of up to 1 KiB), and removes it.
// The errors are save's own for the same steps.
Error check_saveable(const std::string& path);

// The record in an identity file's content (lenient JSON, the texts trimmed of white space).
Result<State> decode(std::string_view data);

// The file content for a record: indented JSON and one line feed.
Result<std::string> encode(const State& st);

// A new node secret: 32 random bytes as 64 lowercase hexadecimal characters.
Result<std::string> new_secret();

struct Fingerprint {
  std::string value;
  // The salt file's path when it was found without a salt (emptied by a power cut) and replaced
  // by a new one, for the caller to log; empty otherwise.
  std::string replaced_salt;
};
// The machine fingerprint: "hv1-" and the SHA-256 of "hv1|<host>|<addresses>|<salt>" in
// lowercase hexadecimal. Creates the salt file in the configuration directory when it is missing,
// and replaces it when it holds no salt.
Result<Fingerprint> new_fingerprint();

}  // namespace hv::state
