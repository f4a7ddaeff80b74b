// halvex-sign, the publisher's tool for signed packages:
//   halvex-sign keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE
//   halvex-sign sign PRIVATE_KEY_FILE PACKAGE VERSION [--allow-downgrade]   (writes PACKAGE.sig)
//   halvex-sign verify PUBLIC_KEY_FILE PACKAGE
// A private key file holds the base64 of the key's 32-byte seed on one line, is created readable
// by its owner alone, and is refused for signing when others may read it. A public key file holds
// one key a line, as the updater's halvex_update_keys does, so that it can be installed as that
// file.
#pragma once

#include <string>
#include <vector>

namespace updater {

// Runs the tool with `args` (the program name first). Gives the exit status: 0 done (for verify:
// the signature is valid), 1 failed (for verify: not valid), 2 wrong use. Messages go to the
// console.
int run_sign_tool(const std::vector<std::string>& args);

}  // namespace updater
