# CTest reads this after the discovered tests. The tests that take longest
# start first, so that none of them is left to run alone at the end of a
# parallel run; a name no longer found is passed over.
set(long_tests
  CancelButton.ACloseRequestDuringARunCancelsItEveryTime
  RunControl.PastTheKeptFailuresTheFinalMessageCountsAllAndSaysHowManyAreLeftOut
  CommandLine.EveryFailureIsNamedOnStandardErrorAndInTheLog
  RunsThatDoNotEnd.LeaveNoDatedFolderAndTheNextRunFinishesTheirs/killed_at_its_first_copies
  RunsThatDoNotEnd.LeaveNoDatedFolderAndTheNextRunFinishesTheirs/killed_a_fifth_in
  RunsThatDoNotEnd.LeaveNoDatedFolderAndTheNextRunFinishesTheirs/killed_well_on
  RunsThatDoNotEnd.LeaveNoDatedFolderAndTheNextRunFinishesTheirs/stopped_by_sigterm
  RunsThatDoNotEnd.LeaveNoDatedFolderAndTheNextRunFinishesTheirs/stopped_by_sigint
  SnapshotRuns.ASecondRunIntoTheSameOutIsRefusedOrWaitsAndAStopEndsItsWait
  SnapshotRuns.ADryRunAfterAKilledRunTellsThatItWouldGoOnWithIt
  StopSignal.ProgressOnATerminalShowsTheBytesInsideALargeFile
  StopSignal.InsideALargeFileEndsTheRunAsTheCancelButtonDoes/INT
  StopSignal.InsideALargeFileEndsTheRunAsTheCancelButtonDoes/TERM
  StopSignal.InsideALargeFileEndsTheRunAsTheCancelButtonDoes/HUP
  TreeTransfer.OneFolderWithManyFiles
  Surroundings.ATreeDeeperThanTheDescriptorLimitArrivesWhole
  SettingsFileTest.EnormousFileReadAndWritten
  RunWithFewDescriptors.ADeepTreeArrivesWhole/Only64
  KilledReplace.LeavesAtMostOneTemporaryAndEveryNameOldOrNew
  MoveAcrossFilesystems.EverySourceGoesOnlyAfterItsCopyIsOnDisk
  TabKeys.EveryStopOfTheTabOrderHasAName
  TabKeys.SwitchTabsFromALineEditAndTheSelectedTabFollows
)
# The first named starts first.
list(LENGTH long_tests cost)
foreach(test IN LISTS long_tests)
  set_tests_properties(${test} PROPERTIES COST ${cost})
  math(EXPR cost "${cost} - 1")
endforeach()
