# Read by CTest after the discovered tests: those that wait out the broker's 10-second read
# limit, or move its largest body through the sanitizers, carry the label `slow`.
# COST: without timings of its own (a fresh clone), CTest starts them first.
set_tests_properties(
  BrokerConnectionTest.DropReturnsWhileConnectionsAreStuckReading
  BrokerConnectionTest.DrippingConnectionsHoldOnlyUntilTheReadLimit
  PROPERTIES LABELS slow COST 10)
# The largest body parsed through the sanitizers: about a minute of one core, many times that when
# every core is busy.
set_tests_properties(
  LocalRequestTest.ModelBodyIsCappedBeforeAnyByteIsRead
  PROPERTIES LABELS slow COST 10 TIMEOUT 1800)
