// The launcher's properties rewrite: any file text is rewritten without failing (every
// saved value is set), keeps its line count and gains the byte-order mark.
#include "FuzzInput.h"

#include "Installers/Bootwarden/PropertiesRewrite.h"

#include <algorithm>

// The first input byte picks one of three rewrite tables and the remaining bytes are the file
// text, rewritten against a fixed config and fixed context texts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t which = input.Byte() % 3;
    // Taken from the raw bytes, past the selector byte; the min keeps the pointer in bounds for an
    // empty input, which gives an empty text.
    const std::string text(reinterpret_cast<const char*>(data) + std::min<size_t>(size, 1), size > 0 ? size - 1 : 0);
    bootwarden::LauncherConfig config;
    // The C++ escape leaves one backslash in the EMail value, a character that properties syntax
    // treats as an escape.
    config.Parse("CommonDataPath=/var/lib\nEMail=e\\m\nFirstName=F\nLastName=L\nMachineId=M\n");
    bootwarden::RewriteSource source;
    source.config = &config;
    source.contextTexts = {"/Corrin/Lattix Tasklets Miner/Client Core/", "/opt/x\\Velumi"};
    const bootwarden::RewriteTable& table = which == 0   ? bootwarden::ClientTable()
                                            : which == 1 ? bootwarden::WebServiceTable()
                                                         : bootwarden::LogConfigurationTable();
    std::string out;
    fuzz::Check(bootwarden::RewritePropertiesText(text, table, source, out) == 0, "every value is there");
    fuzz::Check(out.compare(0, 3, "\xEF\xBB\xBF") == 0, "the result starts with a byte-order mark");
    // Size 3 is the mark alone, with no line to end.
    fuzz::Check(!out.empty() && (out.size() == 3 || out.back() == '\n'), "every line ends with a line feed");
    return 0;
}
