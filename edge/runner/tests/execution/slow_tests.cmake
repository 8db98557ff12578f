# Read by CTest after the discovered tests: those that wait out the one-second retry spacing of
# the control-plane reports carry the label `slow`.
set_tests_properties(
  UsageReportsTest.BusyControlPlaneIsRetriedASecondApartWithTheSameEventId
  TerminalReport.BusyControlPlaneIsRetriedAboutASecondApart
  PROPERTIES LABELS slow)
