#include <unistd.h>

#include <new>
#include <string>

#include "platform/export.h"
#include "seekbook/exception_handler.h"
#include "seekbook/index_definition.h"
#include "seekbook/result_codes.h"
#include "seekbook/search_file_maker.h"
#include "seekbook/seekbook.h"

using qk::seekbook::CExceptionHandler;
using qk::seekbook::CIndexDefinition;
using qk::seekbook::CSearchFileMaker;

QK_EXTERN_C int16_t MakeSearchFile(const char* master, const char* definition, const char* output) {
  CIndexDefinition def;
  CSearchFileMaker maker;
  int16_t result = qk::seekbook::MSF_OK;
  try {
    def.CheckMasterFileName(master ? master : "");
    def.Load(definition ? definition : "");
    maker.SetCodePage(def.GetLanguage());
    // Every setting is made before the working copy: the master is then
    // validated and its keys hashed while it is read. The setters cannot
    // fail, so their order changes no result.
    maker.SetHashMode(def.GetIndexMode());
    if (def.GetIndexMode() == 6) maker.SetIndexSize(def.GetIndexSize());
    maker.SetRecordFormat(def.GetRecordFormat());
    maker.SetRecordLength(def.GetRecordLength());
    maker.SetSeparator(def.GetSeparator());
    maker.SetSortType(def.GetSortType());
    maker.SetCompress(def.GetCompress());
    for (int n = 0; n < 9; ++n) {
      maker.SetKeyPosition(n, def.GetKeyPosition(n));
      maker.SetKeyLength(n, def.GetKeyLength(n));
    }
    maker.CopyToTempFile(master, &def.TempFilePath());
    maker.CheckMasterFile(def.TempFilePath());
    maker.Build(output ? output : "");
  } catch (const CExceptionHandler& e) {
    result = e.GetCode();
  } catch (const std::bad_alloc&) {
    result = qk::seekbook::MSF_ERR_NO_MEMORY;
  } catch (...) {
    // Nothing may leave a C interface; this has no text of its own either.
    result = qk::seekbook::MSF_ERR_NO_MEMORY;
  }
  if (!def.TempFilePath().empty()) ::unlink(def.TempFilePath().c_str());
  return result;
}

QK_EXTERN_C void SetHashNum(int16_t /*value*/) {}
