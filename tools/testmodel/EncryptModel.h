#pragma once

#include <string>

namespace testmodel {

// Encrypts `in` into `out` as the service serves model files: AES-CTR with the model key, the
// initial counter taken from the label (for example "base/model.gguf"). The transform is the
// application's own decryptor, so what it writes is exactly what the application reads.
bool encrypt_file(const std::string & in, const std::string & out, const std::string & key_base64, const std::string & label);

// make-test-model encrypt --in FILE --out FILE --key BASE64 --label PREFIX/NAME
int run_encrypt(int argc, char ** argv);

} // namespace testmodel
