#pragma once
// The public interface of libTesselRapt.so in one header: application
// identities (CAPPInfo), terminal update records (CRaptInfo), the list type
// (mylist, RaptAlloc, RaptFree), the update interface (CRaptIF) and the
// terminal-management file (CreateTermManageFile, ReadTermManageFile).
#include "raptlib/app_file.h"
#include "raptlib/app_info.h"
#include "raptlib/mylist.h"
#include "raptlib/rapt_if.h"
#include "raptlib/rapt_info.h"
#include "raptlib/term_manage_file.h"
