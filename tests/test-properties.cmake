# Properties of tests that gtest_discover_tests found, read by ctest after the discovered tests
# (the test programs list their tests only once built, so the names are set here, not in
# CMakeLists.txt). A name that no longer names a discovered test stops ctest with an error, so a
# renamed test cannot lose its properties unseen.

# The tests that start the office programs: LibreOffice (a launcher, the office process and its
# first start in a fresh profile) and epubcheck (a Java machine for each book). Side by side on a
# busy machine they starved one another for minutes, so they take turns, and each gets a time that
# fits a slow machine. Each program has a deadline of its own below it (kProgramDeadline in
# tests/io/KolvaOutputTestSupport.h): one that stalls is killed with its process group and the
# test prints its output and how long it ran.
set(sorvandel_office_tests
  KolvaEpubBuilder.FixturesPassEpubcheck
  KolvaManuscriptOutputJobTest.RunsWriteBooksThatTheirReadersAccept
  KolvaOdtBuilder.FixturesConvertWithLibreOffice
  KolvaOdtBuilder.LibreOfficeLaysTheTextOnThePageGrid)

# Tests that take far longer than the rest, each with its time in seconds in one run of the test
# command on a busy machine (8 cores, load 40-50). ctest starts the costliest first, so that they
# overlap the many short ones instead of running alone at the end; once a build folder has run its
# tests, ctest's own record of their times takes over.
set(sorvandel_slow_lib_tests
  KolvaOdtBuilder.LibreOfficeLaysTheTextOnThePageGrid 53
  KolvaEpubBuilder.FixturesPassEpubcheck 21
  KolvaManuscriptOutputJobTest.RunsWriteBooksThatTheirReadersAccept 18
  KolvaAgent2ClaudeCodeTest.TurnOutcomes 18
  KolvaManagedCliTest.InstallsThePinnedPackageFromTheMirrorWithItsCommandManifestAndSettings 12
  KolvaManagedCliTest.AsynchronousInstallReportsItsStagesThenOneEnding 10
  KolvaManagedCliTest.ARunPastItsTimeLimitOrCancelledEndsTheScriptsWholeProcessGroup 10)
set(sorvandel_slow_app_tests
  KolvaLauncherDamagedStartTest.ADamagedRecentListIsToldOnceKeptBesideAnEarlierCopyAndTheVaultReopens 25
  KolvaAppTest.InstallerSwitchesInstallWithoutADisplayAndAFailedInstallExitsNonZero 24
  KolvaMainFramePlacementTest.AMaximisedWindowStaysMaximisedThroughARestoreAndARestart 20
  KolvaLauncherDamagedStartTest.ADamagedSettingsFileIsToldOnceKeptBesideAnEarlierCopyAndTheDefaultsApply 14
  KolvaConsultationView2Test.EveryManagedInstallOfThePageAsksTheRegistryTheEnvironmentNames 14
  KolvaEditorPageTest.EditedLinesShowTheRubiesAndLineEndsAWholeRescanShows 13
  KolvaConsultationView2HeldCallTest.ARequestClosesWhenItsAgentHangsUpAndALateGrantRunsNothing 13
  KolvaConsultationView2SignInTest.AMuteAppServerEndsTheSetupAtItsDeadlineAndRecheckWorks 12
  KolvaLauncherTest.NamesThatCannotBeFoldersAreRefusedBeforeAnythingIsMade 11
  KolvaMainTreeViewJobsTest.CloneOptionsReplyCopiesTheRevisionOrClosesItsWindowWhenRefused 10)

# Each test program's names apply where that program was built and listed its tests (the
# sanitizer build has no application tests). The names are looked up with list(FIND): ctest
# reads this file under the oldest policies, without if(IN_LIST).
foreach(sorvandel_program lib app)
  if(NOT DEFINED sorvandel_${sorvandel_program}_tests_TESTS)
    continue()
  endif()
  set(sorvandel_named ${sorvandel_slow_${sorvandel_program}_tests})
  if(sorvandel_program STREQUAL "lib")
    foreach(sorvandel_test IN LISTS sorvandel_office_tests)
      list(APPEND sorvandel_named ${sorvandel_test} 0)
    endforeach()
  endif()
  while(sorvandel_named)
    list(POP_FRONT sorvandel_named sorvandel_test sorvandel_cost)
    list(FIND sorvandel_${sorvandel_program}_tests_TESTS ${sorvandel_test} sorvandel_at)
    if(sorvandel_at EQUAL -1)
      message(FATAL_ERROR "tests/test-properties.cmake names ${sorvandel_test}, which is no test")
    endif()
    if(sorvandel_cost GREATER 0)
      set_tests_properties(${sorvandel_test} PROPERTIES COST ${sorvandel_cost})
    endif()
  endwhile()
  if(sorvandel_program STREQUAL "lib")
    set_tests_properties(${sorvandel_office_tests} PROPERTIES RESOURCE_LOCK office_programs TIMEOUT 900)
  endif()
endforeach()
