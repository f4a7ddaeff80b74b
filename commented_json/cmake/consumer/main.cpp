/*
 * Reads JSON with a trailing comma and a comment, prints it indented, and returns 0 only for the
 * exact expected text.
 */
#include <commented_json/commented_json.hpp>

#include <iostream>

int main() {
    const auto value = commented_json::loads("{\"a\": [1, 2,], // note\n}");
    commented_json::DumpOptions options;
    options.indent = 2;
    const std::string text = commented_json::dumps(value, options);
    std::cout << text << "\n";
    return text == "{\n  \"a\": [\n    1,\n    2\n  ]\n}" ? 0 : 1;
}
