#pragma once
// Answers a server endpoint gives to a terminal's update queries. They come
// from the conversion worker, which installs them; until then a query is
// answered QKCOMM_OTHER with its record unchanged.
#include "commcore/message/connect_messages.h"
#include "commcore/qkcomm_records.h"
#include "platform/export.h"

class CommTerm;

struct UpdateQueryHandlers {
  // Fills `answer` for the query; 1 same application, 2 none found,
  // 3 different.
  int (*app_query)(CommTerm* term, const QKCOMM_APP_INFO& query, QKCOMM_APP_INFO* answer) = nullptr;
  // Fills the record's version; 0 or QKCOMM_FILENOTFOUND.
  QKCOMM_RESULT (*sysup_version)(CommTerm* term, SysUpVersionRecord* record) = nullptr;
};

// Process-wide; set once at start-up (tests may replace them).
QK_EXPORT void SetUpdateQueryHandlers(const UpdateQueryHandlers& handlers);
QK_EXPORT UpdateQueryHandlers GetUpdateQueryHandlers();
