/*
 * Builds a transfer page's run setting: first the system options from the whole settings, then
 * seven fields from one block.
 */
#include "tesseldesk/ui/logic/run_setting.h"

namespace tesseldesk::ui {

void FillRunSetting(const CParamData& params, const CParamData::CCommonParam& block,
                    CFileTransSetting& setting) {
  // Runs first, so the block's values below win for any member it also writes.
  params.CopySysParamTo(setting);
  setting.SendDir = block.SendDir;
  setting.ExistSubSendDir = block.ExistSubSendDir;
  setting.RecvDir = block.RecvDir;
  setting.ExistSubRecvDir = block.ExistSubRecvDir;
  setting.GetSameFile = block.GetSameFile;
  setting.RetryCount = block.RetryCount;
  setting.StopOnErr = block.StopOnErr;
}

}  // namespace tesseldesk::ui
