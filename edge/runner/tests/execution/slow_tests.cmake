# Read by CTest after the discovered tests: those that wait out the one-second retry spacing of
# the control-plane reports carry the label `slow`.
# COST: without timings of its own (a fresh clone), CTest starts them first.
set_tests_properties(
  UsageReportsTest.BusyControlPlaneIsRetriedASecondApartWithTheSameEventId
  TerminalReport.BusyControlPlaneIsRetriedAboutASecondApart
  PROPERTIES LABELS slow COST 10)
# Whole attempts that run their agents for seconds, or wait out the report retry spacing.
set_tests_properties(
  AttemptTest.EndingsOfAnAttempt
  AttemptTest.FailedReportsAreRetriedUnchanged
  AttemptTest.TheDeadlineLimitsEveryAgentButThePlatformsOwn
  UnfinishedTurn.WhatTheMaskerHoldsGoesOutBeforeTheRunEnds
  PROPERTIES LABELS slow COST 10)
# An agent that streams for seconds at the pace of a reader.
set_tests_properties(
  StreamedSecretsAttempt.CredentialsCutByBatchesOrTheJoinLimitNeverGoOutPlain
  PROPERTIES LABELS slow COST 10)
# Agents that write for seconds while the platform holds or refuses their transcript.
set_tests_properties(
  OutageAttempt.AnAgentWritesOnWhileThePlatformHoldsItsTranscript
  OutageAttempt.WhatWaitsPastTheMemoryBoundComesBackFromTheSpillInOrder
  OutageAttempt.WhatWaitsStaysInMemoryWhenTheSpillFolderIsNotTheRunnersAlone
  OutageAttempt.TheReleaseComesWithinItsWindowWhileThePlatformHoldsTheTranscript
  PROPERTIES LABELS slow COST 10)
# A transcript cut into batches a capped platform takes: about two minutes of one core through the
# sanitizers, many times that when every core is busy.
set_tests_properties(
  OutageAttempt.APlatformCappingRequestBodiesTakesEveryLineInBatchesCutToFit
  PROPERTIES LABELS slow COST 10 TIMEOUT 1800)
# Whole runs that wait for the pump's first status check, five seconds in, and for a run's last
# messages while the platform holds a request.
set_tests_properties(
  HeldStatusOrUsage.WhatComesWhileTheStatusCheckIsHeldEndsTheRunWithItsMessages
  HeldStatusOrUsage.WhatComesWhileTheUsageReportIsHeldEndsTheRunWithItsMessages
  HeldStatusOrUsage.AStatusCheckOutWhenTheTerminalReportGoesIsNotActedOn
  PROPERTIES LABELS slow COST 10)
# Agents that pause after words that may begin a credential's name, while batches go out, and
# two dozen whole attempts of answers cut at their line feeds.
set_tests_properties(
  AnswerLines.TheLastLettersOfTextGoWithIt
  AnswerLines.ANameAtALinesEndLeavesTheNextLineToTheProtocol
  PROPERTIES LABELS slow COST 10)
