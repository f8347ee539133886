// Speech-to-text for .NET through the tovandel-whispercpp-transcription-inference
// library. Add this one file to a project and put the library beside the app
// with the engine's libraries (see the README). For models by name, embed the
// repository's tools/models.json as the resource WhisperInf.models.json
// (docs/models.md).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Http;
using System.Runtime.InteropServices;
using System.Runtime.Serialization;
using System.Runtime.Serialization.Json;
using System.Security.Cryptography;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using System.Threading.Tasks;

namespace WhisperInf
{
    /// <summary>A failed call into the library.</summary>
    public sealed class WhisperInfException : Exception
    {
        public WhisperInfException(string message) : base(message) { }

        public WhisperInfException(string message, Exception inner) : base(message, inner) { }
    }

    /// <summary>One recognised stretch of speech, in milliseconds from the start.</summary>
    [DataContract]
    public sealed class Segment
    {
        [DataMember(Name = "offsets")] private Offsets Span { get; set; }

        public long FromMs { get { return Span.From; } }

        public long ToMs { get { return Span.To; } }

        [DataMember(Name = "text")] public string Text { get; private set; }
    }

    /// <summary>The result of one transcription.</summary>
    [DataContract]
    public sealed class Transcript
    {
        [DataMember(Name = "result")] private LanguageResult Result { get; set; }

        public string Language { get { return Result.Language; } }

        [DataMember(Name = "transcription")] public Segment[] Segments { get; private set; }

        /// <summary>The JSON document exactly as the library returned it.</summary>
        public string Document { get; internal set; }
    }

    [DataContract]
    internal sealed class Offsets
    {
        [DataMember(Name = "from")] internal long From { get; set; }

        [DataMember(Name = "to")] internal long To { get; set; }
    }

    [DataContract]
    internal sealed class LanguageResult
    {
        [DataMember(Name = "language")] internal string Language { get; set; }
    }

    // CharSet.Ansi is the ANSI code page on Windows, as the library's narrow
    // file functions expect, and UTF-8 on Unix; a path the code page can't
    // hold throws instead of being garbled.
    internal static class Native
    {
        internal const string Library = "tovandel-whispercpp-transcription-inference";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int whisper_inf_load(string modelPath);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void whisper_inf_unload();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void whisper_inf_free(IntPtr document);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern IntPtr whisper_inf_transcribe_pcm(float[] pcm, int sampleCount, string language,
                                                                  int translate, int maxLength);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern IntPtr whisper_inf_transcribe(string wavPath, string language, int translate,
                                                              int maxLength);
    }

    /// <summary>
    /// Transcribes with one model per process. The library must not be entered
    /// twice at once, so every call holds one lock.
    /// </summary>
    public static class Transcriber
    {
        private const string Why = "the library's diagnostics on standard error say why";
        private static readonly object Gate = new object();

        /// <summary>
        /// Loads a model, replacing any loaded one: a model file, or a name of Models.Names that no file has,
        /// downloaded first if it is not in the cache.
        /// </summary>
        public static void Load(string model)
        {
            if (model == null) throw new ArgumentNullException(nameof(model));
            string modelPath = !File.Exists(model) && Models.IsName(model) ? Models.Download(model) : model;
            if (Call(() => Native.whisper_inf_load(modelPath), modelPath) != 0)
                throw new WhisperInfException($"Loading the model {modelPath} failed; {Why}");
        }

        /// <summary>Releases the loaded model, if any.</summary>
        public static void Unload()
        {
            Call(() => { Native.whisper_inf_unload(); return 0; }, null);
        }

        /// <summary>Transcribes a 16-bit PCM WAV file of any sample rate and channel count.</summary>
        /// <param name="language">A code such as "en", "auto" to detect it, or null for the engine's default.</param>
        /// <param name="maxLength">Above 0, the longest segment in characters.</param>
        public static Transcript Transcribe(string wavPath, string language = null, bool translate = false,
                                            int maxLength = 0)
        {
            if (wavPath == null) throw new ArgumentNullException(nameof(wavPath));
            return Call(() => TakeDocument(Native.whisper_inf_transcribe(wavPath, language, translate ? 1 : 0,
                                                                         maxLength),
                                           $"Transcribing {wavPath} failed"), wavPath);
        }

        /// <summary>Transcribes 16 kHz mono samples at full scale 1.0.</summary>
        public static Transcript TranscribePcm(float[] samples, string language = null, bool translate = false,
                                               int maxLength = 0)
        {
            if (samples == null) throw new ArgumentNullException(nameof(samples));
            return Call(() => TakeDocument(Native.whisper_inf_transcribe_pcm(samples, samples.Length, language,
                                                                             translate ? 1 : 0, maxLength),
                                           $"Transcribing {samples.Length} samples failed"), language);
        }

        private static T Call<T>(Func<T> call, string argument)
        {
            lock (Gate)
            {
                try
                {
                    return call();
                }
                catch (DllNotFoundException e)
                {
                    throw new WhisperInfException($"The library {Native.Library} can't be loaded: {e.Message}", e);
                }
                catch (EntryPointNotFoundException e)
                {
                    throw new WhisperInfException($"{Native.Library} is not the library: {e.Message}", e);
                }
                catch (ArgumentException e)
                {
                    throw new WhisperInfException($"{argument} can't be written in the ANSI code page", e);
                }
            }
        }

        // Decodes the document as UTF-8 and always frees it through the library.
        private static Transcript TakeDocument(IntPtr document, string failed)
        {
            if (document == IntPtr.Zero) throw new WhisperInfException($"{failed}; {Why}");
            byte[] bytes;
            try
            {
                int length = 0;
                while (Marshal.ReadByte(document, length) != 0) length++;
                bytes = new byte[length];
                Marshal.Copy(document, bytes, 0, length);
            }
            finally
            {
                Native.whisper_inf_free(document);
            }
            try
            {
                using (var stream = new MemoryStream(bytes))
                {
                    var transcript = (Transcript)new DataContractJsonSerializer(typeof(Transcript)).ReadObject(stream);
                    transcript.Document = Encoding.UTF8.GetString(bytes);
                    return transcript;
                }
            }
            catch (SerializationException e)
            {
                throw new WhisperInfException($"{failed}: the document can't be read", e);
            }
        }
    }

    /// <summary>
    /// Models by name: the engine's published models, downloaded once with HttpClient, verified and kept in a
    /// cache folder (docs/models.md). The names come from the embedded catalogue and from the file named by
    /// WHISPER_INF_MODEL_CATALOG, whose entries add to or replace them.
    /// </summary>
    public static class Models
    {
        private const string DefaultEndpoint = "https://huggingface.co";
        private const int Attempts = 4;
        private static readonly TimeSpan Stall = TimeSpan.FromSeconds(30);  // no byte for this long ends an attempt
        private const long Ceiling = 8L << 30;  // the most a download takes when no size is announced
        private static readonly Regex Sha1Hex = new Regex("^[0-9a-f]{40}$"), Sha256Hex = new Regex("^[0-9a-f]{64}$");

        [DataContract]
        private sealed class Entry
        {
            [DataMember(Name = "name")] internal string Name;
            [DataMember(Name = "file")] internal string File;
            [DataMember(Name = "url")] internal string Url;
            [DataMember(Name = "sha1")] internal string Sha1;
            [DataMember(Name = "sha256")] internal string Sha256;
            [DataMember(Name = "size")] internal long? Size;
        }

        private sealed class Failure : Exception
        {
            internal readonly bool Transient;

            internal Failure(string message, bool transient) : base(message) { Transient = transient; }
        }

        /// <summary>The published models' names, which Download() and Transcriber.Load() take.</summary>
        public static IReadOnlyList<string> Names { get { return BuiltIn().Select(entry => entry.Name).ToArray(); } }

        /// <summary>WHISPER_INF_MODELS, else the platform's cache folder for whisper-inf.</summary>
        public static string CacheFolder
        {
            get
            {
                string chosen = Environment.GetEnvironmentVariable("WHISPER_INF_MODELS");
                if (!string.IsNullOrEmpty(chosen)) return chosen;
                if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                    return Path.Combine(Environment.GetFolderPath(Environment.SpecialFolder.LocalApplicationData),
                                        "whisper-inf");
                string cache = Environment.GetEnvironmentVariable("XDG_CACHE_HOME");
                return Path.Combine(string.IsNullOrEmpty(cache)
                                        ? Path.Combine(Environment.GetFolderPath(Environment.SpecialFolder.UserProfile),
                                                       ".cache")
                                        : cache, "whisper-inf");
            }
        }

        /// <summary>Whether name is a catalogue name.</summary>
        public static bool IsName(string name) { return Catalog().ContainsKey(name); }

        /// <summary>
        /// The path of the named model in the cache, downloaded and verified first if it is not there yet.
        /// progress, if given, sees the bytes held as they come. Throws WhisperInfException saying what to do.
        /// </summary>
        public static string Download(string name, IProgress<long> progress = null)
        {
            if (name == null) throw new ArgumentNullException(nameof(name));
            Dictionary<string, Entry> catalog = Catalog();
            Entry entry;
            if (!catalog.TryGetValue(name, out entry))
            {
                string[] close = catalog.Keys.Where(known => Distance(name, known) <= Math.Max(2, name.Length / 4))
                                        .ToArray();
                throw new WhisperInfException(
                    $"'{name}' is no model name" + (close.Length > 0 ? $"; did you mean {string.Join(", ", close)}?" : "")
                    + " (Models.Names holds the published ones; WHISPER_INF_MODEL_CATALOG names a file that adds others)");
            }
            string folder = CacheFolder, final = Path.Combine(folder, entry.File);
            if (File.Exists(final)) return final;
            if (Offline())
                throw new WhisperInfException(
                    $"{entry.File} is not in the cache {folder} and offline mode (WHISPER_INF_OFFLINE or HF_HUB_OFFLINE) "
                    + "forbids downloading it: download it where the network is reachable and copy it there");
            string url = Regex.IsMatch(entry.Url, "^[a-zA-Z][a-zA-Z0-9+.-]*://") ? entry.Url : Endpoint() + "/" + entry.Url;
            try
            {
                Directory.CreateDirectory(folder);
                using (var client = new HttpClient(new HttpClientHandler { AllowAutoRedirect = false }))
                {
                    // A whole download may take hours: Within() ends each wait that goes Stall without a byte.
                    client.Timeout = Timeout.InfiniteTimeSpan;
                    Fetch(client, entry, url, folder, final, progress);
                }
                return final;
            }
            catch (Failure e)
            {
                throw new WhisperInfException(e.Message, e);
            }
            catch (IOException e)
            {
                throw new WhisperInfException($"writing {entry.File} into {folder} failed: {e.Message}; if the disk is "
                                              + "full, free some space there or set WHISPER_INF_MODELS to another folder", e);
            }
        }

        private static void Fetch(HttpClient client, Entry entry, string url, string folder, string final,
                                  IProgress<long> progress)
        {
            long? linkedSize = null;
            string linkedSha256 = null;
            using (var cancel = new CancellationTokenSource())
            using (HttpResponseMessage head = Send(client, HttpMethod.Head, url, 0, false, cancel))
            {
                IEnumerable<string> values;
                long size;
                if (head.Headers.TryGetValues("X-Linked-Size", out values) && long.TryParse(values.First(), out size))
                    linkedSize = size;
                if (head.Headers.TryGetValues("X-Linked-Etag", out values))
                {
                    string etag = values.First().Trim('"').ToLowerInvariant();
                    linkedSha256 = Sha256Hex.IsMatch(etag) ? etag : null;
                }
            }
            string temp = ClaimPartial(folder, entry.File);
            try
            {
                long held = 0;
                long? total = null;
                byte[] sha1 = null, sha256 = null;
                for (int attempt = 0; sha1 == null; attempt++)
                {
                    try
                    {
                        ReadRest(client, entry, url, temp, entry.Size ?? linkedSize, progress, out held, out total,
                                 out sha1, out sha256);
                    }
                    catch (Failure e) when (e.Transient && attempt + 1 < Attempts)
                    {
                        Thread.Sleep(1000 << attempt);
                    }
                }
                Verify(entry, url, temp, held, linkedSize ?? total, linkedSha256, Hex(sha1), Hex(sha256));
                try
                {
                    File.Move(temp, final);
                }
                catch (IOException) when (File.Exists(final))
                {
                    File.Replace(temp, final, null);  // another process placed it first
                }
            }
            finally
            {
                // A cut transfer, or one that filled the disk, keeps what it has for the next attempt to resume.
                if (File.Exists(temp) && new FileInfo(temp).Length == 0) File.Delete(temp);
            }
        }

        // Appends the rest of url to temp, hashing all it holds. A failure that the next attempt may not meet is
        // transient and keeps what temp holds for that attempt to resume.
        private static void ReadRest(HttpClient client, Entry entry, string url, string temp, long? announced,
                                     IProgress<long> progress, out long held, out long? total, out byte[] sha1Value,
                                     out byte[] sha256Value)
        {
            long start = new FileInfo(temp).Length;
            if (announced.HasValue && start >= announced)
            {
                File.WriteAllBytes(temp, new byte[0]);  // no start of the file is that long
                start = 0;
            }
            bool overflow = false;
            long? expected;
            using (var cancel = new CancellationTokenSource())
            using (HttpResponseMessage response = Send(client, HttpMethod.Get, url, start, true, cancel))
            using (var sha1 = SHA1.Create())
            using (var sha256 = SHA256.Create())
            using (var output = new FileStream(temp, FileMode.Open, FileAccess.ReadWrite, FileShare.None, 1 << 20))
            {
                long? from = response.StatusCode == HttpStatusCode.PartialContent
                                 ? response.Content.Headers.ContentRange?.From : 0;
                if (response.StatusCode == HttpStatusCode.RequestedRangeNotSatisfiable)
                {
                    output.SetLength(0);  // the partial file is no prefix of this one
                    throw new Failure($"{url} refused to resume", true);
                }
                if (from != start && from != 0)
                {
                    output.SetLength(0);  // what it sent fits nowhere: the next attempt starts over
                    throw new Failure($"{url} answered a request for the bytes from {start} on with the range "
                                      + $"'{response.Content.Headers.ContentRange}'", true);
                }
                if (response.StatusCode != HttpStatusCode.OK && response.StatusCode != HttpStatusCode.PartialContent)
                    throw Status(response.StatusCode, url);
                if (from == 0) start = 0;  // the server sent the whole file
                var buffer = new byte[1 << 20];
                int count;
                held = 0;
                while (held < start && (count = output.Read(buffer, 0, (int)Math.Min(buffer.Length, start - held))) > 0)
                {
                    sha1.TransformBlock(buffer, 0, count, null, 0);
                    sha256.TransformBlock(buffer, 0, count, null, 0);
                    held += count;
                }
                output.SetLength(held);
                long? length = response.Content.Headers.ContentLength;
                total = length.HasValue ? held + length : null;
                expected = announced ?? total;
                string host = response.RequestMessage.RequestUri.Authority;
                using (Stream body = response.Content.ReadAsStreamAsync().GetAwaiter().GetResult())
                {
                    while ((count = ReadBody(body, buffer, response, entry, host, held, expected)) > 0)
                    {
                        if (held + count > (expected ?? Ceiling))
                        {
                            overflow = true;
                            break;
                        }
                        output.Write(buffer, 0, count);
                        sha1.TransformBlock(buffer, 0, count, null, 0);
                        sha256.TransformBlock(buffer, 0, count, null, 0);
                        held += count;
                        progress?.Report(held);
                    }
                }
                if (!overflow && total.HasValue && held < total)
                    throw BrokeOff(entry, host, held, expected, "the connection closed early");
                sha1.TransformFinalBlock(buffer, 0, 0);
                sha256.TransformFinalBlock(buffer, 0, 0);
                sha1Value = sha1.Hash;
                sha256Value = sha256.Hash;
            }
            if (overflow)
            {
                File.Delete(temp);
                throw new Failure(expected.HasValue
                    ? $"the server sent more than the {expected} bytes it announced for {entry.Name}; nothing was kept: "
                      + "check the mirror"
                    : $"the server sent more than {Ceiling} bytes for {entry.Name} without announcing a size; nothing "
                      + "was kept: check the mirror", false);
            }
        }

        // The next piece of the body; a transfer that breaks off or stalls is a transient failure that says how
        // far it got. Each read has its own wait: the body stream has no timeout of its own.
        private static int ReadBody(Stream body, byte[] buffer, HttpResponseMessage response, Entry entry, string host,
                                    long held, long? expected)
        {
            try
            {
                return Within(body.ReadAsync(buffer, 0, buffer.Length), response.Dispose);
            }
            catch (Exception e) when (e is IOException || e is WebException || e is HttpRequestException ||
                                      e is ObjectDisposedException || e is TimeoutException ||
                                      e is OperationCanceledException)
            {
                throw BrokeOff(entry, host, held, expected, (e.InnerException ?? e).Message);
            }
        }

        private static Failure BrokeOff(Entry entry, string host, long held, long? expected, string reason)
        {
            string of = expected.HasValue ? $" of {expected}" : "";
            return new Failure($"the download of {entry.Name} from {host} broke off after {held}{of} bytes ({reason}); "
                               + "run again to resume", true);
        }

        // What task gives, unless it takes Stall: then abort() ends it and this throws TimeoutException. A timed
        // wait, not Task.Delay, whose timer would outlive each of a download's many reads.
        private static T Within<T>(Task<T> task, Action abort)
        {
            bool done;
            try
            {
                done = task.Wait(Stall);
            }
            catch (AggregateException)
            {
                done = true;  // its own exception, thrown unwrapped below
            }
            if (!done)
            {
                abort();
                task.ContinueWith(late => late.Exception, TaskContinuationOptions.OnlyOnFaulted);
                throw new TimeoutException($"nothing arrived for {Stall.TotalSeconds} s");
            }
            return task.GetAwaiter().GetResult();
        }

        // Follows redirects itself, so that the token goes to url's host only, never to the storage host. A failure
        // before an answer, or no answer within Stall, is a transient failure: the endpoint can't be reached.
        private static HttpResponseMessage Send(HttpClient client, HttpMethod method, string url, long start, bool follow,
                                                CancellationTokenSource cancel)
        {
            string token = Environment.GetEnvironmentVariable("HF_TOKEN");
            Uri target = new Uri(url);
            for (int hops = 0; ; hops++)
            {
                var request = new HttpRequestMessage(method, target);
                request.Headers.UserAgent.ParseAdd("whisper-inf");
                if (hops == 0 && !string.IsNullOrEmpty(token))
                    request.Headers.Authorization = new System.Net.Http.Headers.AuthenticationHeaderValue("Bearer", token);
                if (start > 0) request.Headers.Range = new System.Net.Http.Headers.RangeHeaderValue(start, null);
                HttpResponseMessage response;
                try
                {
                    response = Within(client.SendAsync(request, HttpCompletionOption.ResponseHeadersRead, cancel.Token),
                                      cancel.Cancel);
                }
                catch (Exception e) when (e is HttpRequestException || e is IOException || e is WebException ||
                                          e is TimeoutException || e is OperationCanceledException)
                {
                    throw new Failure(Unreachable(e), true);
                }
                int status = (int)response.StatusCode;
                if (status >= 300 && status < 400 && response.Headers.Location != null && follow && hops < 10)
                {
                    target = new Uri(target, response.Headers.Location);
                    response.Dispose();
                    continue;
                }
                if (status >= 400 && status != 416)
                {
                    response.Dispose();
                    throw Status(response.StatusCode, url);
                }
                return response;
            }
        }

        private static Failure Status(HttpStatusCode code, string url)
        {
            int status = (int)code;
            if (status == 401 || status == 403)
                return new Failure($"{url} answered HTTP {status}: " + (
                    string.IsNullOrEmpty(Environment.GetEnvironmentVariable("HF_TOKEN"))
                        ? "the repository is gated or private: set HF_TOKEN to an access token that may read it"
                        : "HF_TOKEN is set but may not read it"), false);
            if (status == 404)
                return new Failure($"{url} was not found (HTTP 404): check the catalogue entry's url and the endpoint",
                                   false);
            return new Failure($"{url} answered HTTP {status}", status == 429 || status >= 500);
        }

        private static void Verify(Entry entry, string url, string temp, long held, long? size, string linkedSha256,
                                   string sha1, string sha256)
        {
            var checks = new[]
            {
                Tuple.Create("size", size?.ToString(), held.ToString()),
                Tuple.Create("catalogue's size", entry.Size?.ToString(), held.ToString()),
                Tuple.Create("SHA-256", linkedSha256, sha256),
                Tuple.Create("catalogue's SHA-256", entry.Sha256, sha256),
                Tuple.Create("catalogue's SHA-1", entry.Sha1, sha1),
            };
            foreach (var check in checks)
            {
                if (check.Item2 == null || check.Item2 == check.Item3) continue;
                File.Delete(temp);
                throw new Failure($"{entry.File} from {url} failed its {check.Item1} check: expected {check.Item2}, "
                                  + $"got {check.Item3}; nothing was kept: try again, or check the mirror", false);
            }
        }

        // A temporary file of a unique name: the largest partial that an earlier attempt, no longer running,
        // left, renamed (one process only gets it), else a new one. The process id in the name keeps a running
        // download's file its own.
        private static string ClaimPartial(string folder, string file)
        {
            string unique = Guid.NewGuid().ToString("N").Substring(0, 16);
            string temp = Path.Combine(folder, $"{file}.{Process.GetCurrentProcess().Id}-{unique}.part");
            var pattern = new Regex("^" + Regex.Escape(file) + @"\.(\d+)-[0-9a-f]+\.part$");
            var partials = Directory.GetFiles(folder)
                .Select(path => Tuple.Create(path, pattern.Match(Path.GetFileName(path))))
                .Where(found => found.Item2.Success && !Running(int.Parse(found.Item2.Groups[1].Value)))
                .Select(found => new FileInfo(found.Item1))
                .OrderByDescending(info => info.Length);
            foreach (FileInfo partial in partials)
            {
                try
                {
                    File.Move(partial.FullName, temp);
                    return temp;
                }
                catch (IOException)
                {
                    // another process took it
                }
            }
            File.WriteAllBytes(temp, new byte[0]);
            return temp;
        }

        private static bool Running(int id)
        {
            try
            {
                return !Process.GetProcessById(id).HasExited;
            }
            catch (ArgumentException)
            {
                return false;
            }
        }

        private static bool Offline()
        {
            return new[] { "WHISPER_INF_OFFLINE", "HF_HUB_OFFLINE" }.Any(name =>
                new[] { "1", "true", "yes", "on" }.Contains((Environment.GetEnvironmentVariable(name) ?? "").ToLowerInvariant()));
        }

        private static string Endpoint()
        {
            string chosen = Environment.GetEnvironmentVariable("WHISPER_INF_MODEL_ENDPOINT");
            if (string.IsNullOrEmpty(chosen)) chosen = Environment.GetEnvironmentVariable("HF_ENDPOINT");
            return (string.IsNullOrEmpty(chosen) ? DefaultEndpoint : chosen).TrimEnd('/');
        }

        private static string Unreachable(Exception e)
        {
            return $"the model endpoint {Endpoint()} can't be reached ({(e.InnerException ?? e).Message}): set "
                   + "WHISPER_INF_MODEL_ENDPOINT or HF_ENDPOINT to a mirror, or WHISPER_INF_OFFLINE=1 to use only "
                   + "models already in the cache";
        }

        private static string Hex(byte[] bytes)
        {
            return string.Concat(bytes.Select(b => b.ToString("x2")));
        }

        private static int Distance(string a, string b)
        {
            int[] row = Enumerable.Range(0, b.Length + 1).ToArray();
            for (int i = 1; i <= a.Length; i++)
            {
                int[] next = new int[b.Length + 1];
                next[0] = i;
                for (int j = 1; j <= b.Length; j++)
                    next[j] = Math.Min(Math.Min(row[j] + 1, next[j - 1] + 1), row[j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0));
                row = next;
            }
            return row[b.Length];
        }

        private static Entry[] BuiltIn()
        {
            using (Stream stream = typeof(Models).Assembly.GetManifestResourceStream("WhisperInf.models.json"))
            {
                if (stream == null)
                    throw new WhisperInfException("no model catalogue: embed tools/models.json as the resource "
                                                  + "WhisperInf.models.json");
                return Read(stream, "the embedded catalogue");
            }
        }

        private static Dictionary<string, Entry> Catalog()
        {
            var all = new Dictionary<string, Entry>();
            foreach (Entry entry in BuiltIn()) all[entry.Name] = entry;
            string user = Environment.GetEnvironmentVariable("WHISPER_INF_MODEL_CATALOG");
            if (!string.IsNullOrEmpty(user))
            {
                Entry[] entries;
                try
                {
                    using (Stream stream = File.OpenRead(user)) entries = Read(stream, user);
                }
                catch (IOException e)
                {
                    throw new WhisperInfException($"the model catalogue {user} (WHISPER_INF_MODEL_CATALOG) can't be read: "
                                                  + e.Message, e);
                }
                foreach (Entry entry in entries) all[entry.Name] = entry;
            }
            return all;
        }

        private static Entry[] Read(Stream stream, string source)
        {
            Entry[] entries;
            try
            {
                entries = (Entry[])new DataContractJsonSerializer(typeof(Entry[])).ReadObject(stream);
            }
            catch (SerializationException e)
            {
                throw new WhisperInfException($"the model catalogue {source} can't be read: {e.Message}", e);
            }
            for (int i = 0; i < entries.Length; i++)
            {
                Entry entry = entries[i];
                string fault =
                    string.IsNullOrEmpty(entry.Name) || string.IsNullOrEmpty(entry.File) || string.IsNullOrEmpty(entry.Url)
                        ? "name, file and url must be non-empty strings"
                    : Path.GetFileName(entry.File) != entry.File || entry.File.IndexOfAny(new[] { '/', '\\' }) >= 0
                        ? "file must be a plain file name"
                    : (entry.Sha1 != null && !Sha1Hex.IsMatch(entry.Sha1)) || (entry.Sha256 != null && !Sha256Hex.IsMatch(entry.Sha256))
                        ? "sha1 and sha256 must be lower-case hex"
                    : entry.Size <= 0 ? "size must be a positive number of bytes" : null;
                if (fault != null)
                    throw new WhisperInfException($"the model catalogue {source}, entry {i + 1}: {fault}");
            }
            return entries;
        }
    }
}
