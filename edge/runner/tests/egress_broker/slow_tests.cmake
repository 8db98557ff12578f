# Read by CTest after the discovered tests: those that wait out the broker's 10-second read
# limit, or move its largest body through the sanitizers, carry the label `slow`.
# COST: without timings of its own (a fresh clone), CTest starts them first.
set_tests_properties(
  BrokerConnectionTest.DropReturnsWhileConnectionsAreStuckReading
  BrokerConnectionTest.DrippingConnectionsHoldOnlyUntilTheReadLimit
  LocalRequestTest.ModelBodyIsCappedBeforeAnyByteIsRead
  PROPERTIES LABELS slow COST 10)
