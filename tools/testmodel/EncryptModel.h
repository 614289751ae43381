#pragma once

#include <string>

namespace testmodel
{

// Encrypts `in` into `out` as the service serves model files: AES-CTR with the model key, the
// initial counter taken from the label (for example "base/model.gguf"). The transform is the
// application's own decryptor, so what it writes is exactly what the application reads.
bool encrypt_file(const std::string &in, const std::string &out, const std::string &key_base64, const std::string &label);

// Encrypts the file at `path` into the folder `dir` under its own name and the label
// `prefix` + "/" + its name, and says so on standard output.
bool encrypt_into(const std::string &path, const std::string &dir, const std::string &key_base64, const std::string &prefix);

} // namespace testmodel
