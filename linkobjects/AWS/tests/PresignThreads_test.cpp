// Presigning holds no state between calls: eight threads reading the credential files and
// signing at once get exactly what one thread gets.
#include "linkobjects/AWS/AwsProfile.h"
#include "linkobjects/AWS/S3Presigner.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each thread signs as many requests as the expected list holds, so the test makes 400
// comparisons.
constexpr int kThreads = 8;
constexpr int kRounds = 50;

// The remainders by 2, 3 and 4 mix method, bucket and region in a pattern that repeats every 12
// rounds, while key, seconds and time make each round's request its own. Round 7 is a Put to
// velumi-test in eu-central-1; round 12 is a Get from Upper.Dotted in us-east-1.
aws::PresignRequest Request(int i)
{
    aws::PresignRequest request;
    request.method = i % 2 ? aws::HttpMethod::Put : aws::HttpMethod::Get;
    request.bucket = i % 3 ? "velumi-test" : "Upper.Dotted";
    request.key = "folder/key " + std::to_string(i) + "\xc3\xbc";
    request.region = i % 4 ? "eu-central-1" : "us-east-1";
    request.seconds = 60 + i;
    request.now = 1369353600 + i;
    return request;
}

TEST(PresignThreads, ThreadsSigningAtOnceGetWhatOneThreadGets)
{
    char folder[] = "/tmp/velumi-presign-XXXXXX";
    // mkdtemp writes the final name over the X characters, so folder has to be a writable array.
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string credentials = std::string(folder) + "/credentials";
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // first load.
    std::ofstream(credentials) << "[default]\naws_access_key_id = AKIDEXAMPLE\n"
                                  "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\n"
                                  "aws_session_token = token/with+signs=\n";
    // Set before any thread starts: the threads only read the environment.
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", credentials.c_str(), 1);

    std::vector<std::string> expected;
    for (int i = 0; i < kRounds; ++i)
        expected.push_back(aws::Presign(Request(i), *aws::LoadCredentials("default")).url);

    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Thread 1 starts at round 7 and thread 7 at round 49, so threads work on
                // different requests at once yet each covers all 50.
                const int round = (i + t * 7) % kRounds;
                const std::optional<aws::Credentials> found = aws::LoadCredentials("default");
                // A failed load counts as a mismatch too.
                if (!found || aws::Presign(Request(round), *found).url != expected[round])
                    ++mismatches[t];
            }
        });
    }
    // The counters may be read and the folder removed only after every thread has ended.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    std::filesystem::remove_all(folder);
}

} // namespace
