// The four office formats (spreadsheets, presentations, text documents, drawings): their
// descriptors and parameter tables, registered while LibreOffice is found.
#pragma once

namespace docbridge {

// MSWord, MSExcel (MSWord removed again when it fails), then PowerPoint and OODraw.
int RegisterFormats();
// In the order MSWord, MSExcel, PowerPoint, OODraw; the first non-zero result.
int RemoveFormats();

} // namespace docbridge
