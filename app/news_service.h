#pragma once

#include <cstdint>

#include "app/stories/seen_url_cache.h"
#include "shared/base/text/str_buf.h"
#include "shared/mail/store/email_store.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"

namespace vireloft {

class CFeedsModule;
class CPagePublisherModule;
class CPublishingEngine;
class CSmtpRelay;

// The product's application object: the framework's service with the
// product's identity, components, e-mail stores and main loop, and the
// developer switches of the command line. One per process, made by the
// process entry; its loop (Turn and what it calls) checks the main loop's
// thread. The components belong to the framework's component list; the
// pointers here are for the main loop.
class CNewsService : public CServiceApp {
 public:
  CNewsService();
  ~CNewsService() override;

  // The administrator's sender and start pause; 1.
  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  // The developer switches; non-zero ends the run.
  int OnStart() override;
  const char* ProductUsage() const override;
  // The worked example of the README, as comments of a generated file.
  const char* GeneratedConfigComments() const override;
  // "-testftp" runs its test and then the service.
  bool IsProductStartOption(const char* word) const override;
  // Feeds module with its pool, page publisher, data folder, SMTP relay,
  // stores, in that order; 0.
  int CreateComponents() override;
  // "Starting...", the pause, "Starting processing", the turns of the loop
  // until Tick ends it, "Terminating". 0.
  int RunLoop() override;
  void OnStop() override {}
  void OnContinue() override {}
  void OnPause() override {}
  // The socket objects in pump order, then the first batch of downloads.
  void StartComponents() override;

  // Folders, names and the trash folder of the five stores, which go to
  // the relay.
  void SetupStores();
  // Removes the mails an earlier run made but did not queue (each named in
  // the log); their pages mail them again. Returns how many were removed.
  int RemoveUnqueuedEmails();
  // One turn of the main loop: the finished downloads taken in, a publish
  // step, the due feeds, one pump pass (the turn's wait). The work done.
  int Turn();
  // Once a second while the publisher is idle: starts the feeds that are
  // due; whether any started.
  bool StartDueFeeds();
  // An idle turn ends when the next feed falls due (its second begins),
  // not up to a whole wait later.
  int IdleWaitLimitMs() override;
  // Gives the engine the feeds, the queue store and the sender.
  void WireEngine();
  // One step of the publishing engine; non-zero when it did something.
  virtual int PublishStep();
  bool OutStoreHasItems();

  // Developer tools. "-testutf8": every byte at or above 0x80 on a line of
  // its own with its values; 0, or -1 when the input cannot be read or the
  // output not written.
  static int TestUtf8(const char* input, const char* output);
  // "-textshape": the histograms of the line-shape records of dataFile into
  // "<name>.csv"; 0, or -1 when the file cannot be read or the result not
  // written. A record whose count runs past the file ends the reading.
  static int AnalyseTextShape(const char* dataFile, const char* name);

  CFeedsModule* feedsModule = nullptr;            // in the component list
  CPagePublisherModule* pagePublisher = nullptr;  // in the component list
  CPublishingEngine* engine = nullptr;            // the page publisher's
  CSmtpRelay* relay = nullptr;                    // in the component list
  CEmailStore queueStore{nullptr, 1};
  CEmailStore outStore{nullptr, 1};
  CEmailStore retryStore{nullptr, 1};
  CEmailStore sentStore{nullptr, 1};
  CEmailStore errorStore{nullptr, 1};
  CStrBuf senderAddress;
  CStrBuf senderName;
  // 1 while the publisher has nothing to do; the feeds module reads it.
  int publisherIdle = 1;
  int startPause = 0;
  int64_t lastDueCheck = 0;  // wall-clock second of the last due-feed check
  // Result of the first batch of downloads queued by StartComponents: the
  // first turn opens their connections without the idle wait, and clears it.
  int firstBatch = 0;
  // The seen-story caches' saves, current while the loop runs; handed to
  // its writer when due at the end of a turn, flushed at reconfiguration
  // and at the end.
  CSeenUrlSaveBatch seenSaves;
  // Steps of the wall clock, looked for once a turn.
  platform::CWallClockWatch clockWatch;
  // Whether the components were started once in this run: what an earlier
  // run left (upload copies, unqueued mails) is cleared at the first start
  // only; at a reload those files belong to this run's uploads and mails.
  bool componentsStarted = false;
  // The wall clock stepped: logged, and the feeds' and pages' due times
  // computed again from its new reading.
  void ClockStepped(int64_t step);

 private:
  int TestFtp();
  // "-testemailstore": the relay alone, fed from the folder's test
  // messages until the stop signal.
  int TestEmailStore(const char* folder);
  int TestIeCompatibility();
};

}  // namespace vireloft
