#pragma once
#include "tesseldesk/engine/param_data.h"

// The run setting a transfer page hands to its sessions, filled from the
// settings.
namespace tesseldesk::ui {

// The system options (CParamData::CopySysParamTo), then `block`'s send and
// receive folders, both sub-folder flags, the same-file mode, the retry
// count and stop-on-error.
void FillRunSetting(const CParamData& params, const CParamData::CCommonParam& block,
                    CFileTransSetting& setting);

}  // namespace tesseldesk::ui
