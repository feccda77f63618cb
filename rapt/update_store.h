#pragma once
// The part of the update store (TesselRapt's CRaptIF) that Rapt uses, as an
// interface so the program's logic can be tested on a scripted store.
// Results are those of CRaptIF: 0 done, 1 not found or ambiguous, 2 a store
// cannot be read, 3 a store cannot be written.
#include <cstdint>
#include <string>
#include <vector>

#include "raptlib/tessel_rapt.h"

namespace rapt {

class UpdateStore {
 public:
  virtual ~UpdateStore() = default;

  // The watch folder (absolute, without a trailing '/').
  virtual std::string FolderPath() = 0;
  virtual int GetRaptInfoList(std::vector<CRaptInfo>* out) = 0;
  virtual int GetAPPInfoList(std::vector<CAPPInfo>* out) = 0;
  // The assigned new application, priority and STATE of a terminal; the
  // outs may be null.
  virtual int GetAPPInfo(uint32_t ip, CAPPInfo* app, int16_t* priority, int* state) = 0;
  virtual int GetAPPInfoByNickname(const std::string& name, CAPPInfo* app, int16_t* priority,
                                   int* state) = 0;
  // Records the application a terminal runs as its current one.
  virtual int SetAPPInfo(uint32_t ip, const CAPPInfo& app) = 0;
  virtual int SetAPPInfoByNickname(const std::string& name, const CAPPInfo& app) = 0;
};

// The store of this process's update manager, through a CRaptIF.
class RaptIFStore : public UpdateStore {
 public:
  explicit RaptIFStore(CRaptIF& rif) : rif_(rif) {}
  RaptIFStore(const RaptIFStore&) = delete;
  RaptIFStore& operator=(const RaptIFStore&) = delete;

  std::string FolderPath() override;
  int GetRaptInfoList(std::vector<CRaptInfo>* out) override;
  int GetAPPInfoList(std::vector<CAPPInfo>* out) override;
  int GetAPPInfo(uint32_t ip, CAPPInfo* app, int16_t* priority, int* state) override;
  int GetAPPInfoByNickname(const std::string& name, CAPPInfo* app, int16_t* priority,
                           int* state) override;
  int SetAPPInfo(uint32_t ip, const CAPPInfo& app) override;
  int SetAPPInfoByNickname(const std::string& name, const CAPPInfo& app) override;

 private:
  CRaptIF& rif_;
};

}  // namespace rapt
