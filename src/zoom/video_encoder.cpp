/*
 * Encodes RGB frames as H.264 and muxes them into an MP4 through FFmpeg. The constructor opens the
 * output, codec, scaler and muxer in an order where each step needs the ones before. Each frame is
 * then converted to YUV, sent to the encoder, and the packets that are ready are drained to the
 * muxer, whose output reaches the file through State's write and seek callbacks. finish() must
 * come last: it flushes the encoder, writes the trailer and commits the file. An encoder destroyed
 * without it removes its unfinished output.
 */
#include "video_encoder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "output_file.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace mandelbrot {

namespace {

constexpr int kIoBufferBytes = 1 << 16;

std::string ffmpegError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

[[noreturn]] void refuse(const std::string& what, int code) {
  throw std::runtime_error("cannot encode the video: " + what + ": " +
                           ffmpegError(code));
}

}  // namespace

struct VideoEncoder::State {
  OutputFile file;
  // The callback can only hand FFmpeg an error code, so the errno is kept here for checkWrites to
  // throw as an OutputError that names the file.
  int writeError = 0;  // errno of the write that failed
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  SwsContext* scale = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t next = 0;
  // Set only after commitOutput has returned, so a commit that throws still leads to the removal
  // in the destructor.
  bool committed = false;

  ~State() {
    // An encoder given up leaves no file; the path the signal handlers
    // would remove lives in `file` and goes with it.
    if (!committed) removeUnfinishedOutput();
    // The constructor may throw at any stage, and these calls accept the pointers still null. The
    // I/O buffer is freed through io, since FFmpeg may have replaced the one first given, and
    // avio_context_free does not free it.
    av_packet_free(&packet);
    av_frame_free(&frame);
    sws_freeContext(scale);
    avcodec_free_context(&codec);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
    avformat_free_context(format);
    if (file.fd >= 0 && !file.standardOutput) ::close(file.fd);
  }

  // The muxer writes through these, and seeks back to write the index at
  // the front; it reads the file again by its name to move the data.
  static int write(void* opaque, std::uint8_t* bytes, int size) {
    auto* state = static_cast<State*>(opaque);
    int done = 0;
    while (done < size) {
      // A write may be partial: if 40000 of 65536 bytes go out, the next turn offers the remaining
      // 25536.
      const ssize_t n = ::write(state->file.fd, bytes + done,
                                static_cast<std::size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        state->writeError = n < 0 ? errno : EIO;
        return AVERROR(state->writeError);
      }
      done += static_cast<int>(n);
    }
    return done;
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* state = static_cast<State*>(opaque);
    // With AVSEEK_SIZE FFmpeg asks for the file's size, not for a move, so the position stays as
    // it is.
    if ((whence & AVSEEK_SIZE) != 0) {
      struct stat status {};
      if (::fstat(state->file.fd, &status) != 0) return AVERROR(errno);
      return status.st_size;
    }
    // AVSEEK_FORCE is FFmpeg's own flag and is taken off, leaving a whence that lseek knows.
    const off_t at = ::lseek(state->file.fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }

  void checkWrites() const {
    if (writeError != 0) {
      throw OutputError(OutputError::Step::Write, file.path,
                        std::strerror(writeError));
    }
  }

  // Hands every packet the encoder has ready to the muxer.
  void drain() {
    for (;;) {
      const int got = avcodec_receive_packet(codec, packet);
      // EAGAIN means the encoder wants more frames first, so a call may well yield no packet. EOF
      // comes once finish() has sent the null frame and everything is out.
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
      if (got < 0) refuse("libx264", got);
      // Each frame lasts one tick, the last one too: without it the
      // stream would end a frame early.
      packet->duration = 1;
      // The encoder counts in ticks of 1/fps, while the muxer may have chosen a finer unit when
      // the header was written. At 30 fps and a stream unit of 1/15360, one tick becomes 512.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      const int written = av_interleaved_write_frame(format, packet);
      // Checked before FFmpeg's own code, so a full disk is reported as a write error on the file
      // and not as a refusal by the muxer.
      checkWrites();
      if (written < 0) refuse("the MP4", written);
    }
  }

  void openCodec(const VideoSettings& settings) {
    const std::int64_t fps = settings.fps;
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    if (x264 == nullptr) refuse("libx264", AVERROR_ENCODER_NOT_FOUND);
    codec = avcodec_alloc_context3(x264);
    if (codec == nullptr) throw std::bad_alloc();
    codec->width = static_cast<int>(width);
    codec->height = static_cast<int>(height);
    codec->time_base = AVRational{1, static_cast<int>(fps)};
    codec->framerate = AVRational{static_cast<int>(fps), 1};
    // 4:2:0 keeps one chroma sample for each 2 x 2 pixels, which is why the sides must be even.
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->color_range = AVCOL_RANGE_MPEG;
    codec->colorspace = AVCOL_SPC_BT709;
    codec->color_primaries = AVCOL_PRI_BT709;
    codec->color_trc = AVCOL_TRC_BT709;
    codec->thread_count = kEncoderThreads;
    codec->flags |= AV_CODEC_FLAG_BITEXACT;
    // MP4 keeps the codec's parameter sets in its header and not in the stream. The flag has to be
    // set before avcodec_open2, which then produces them as extradata.
    if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
      codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    av_opt_set(codec->priv_data, "preset", std::string(settings.preset).c_str(),
               0);
    av_opt_set_int(codec->priv_data, "crf", settings.crf, 0);
    if (const int opened = avcodec_open2(codec, x264, nullptr); opened < 0) {
      refuse("libx264", opened);
    }
  }

  void openScaler() {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    scale = sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_YUV420P,
                           SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr,
                           nullptr);
    if (scale == nullptr) refuse("libswscale", AVERROR(EINVAL));
    // Full-range RGB to BT.709's limited range, as the stream says.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 marks the source as full range, the first 0 the result as limited. The last three
    // values leave the picture unchanged: brightness 0, then contrast and saturation of 1.0 in
    // 16.16 fixed point.
    sws_setColorspaceDetails(scale, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (frame == nullptr || packet == nullptr) throw std::bad_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    // The buffer is sized from the format, width and height set just above, so they must come
    // first.
    if (av_frame_get_buffer(frame, 0) < 0) throw std::bad_alloc();
  }
};

VideoEncoder::VideoEncoder(const std::string& path,
                           const VideoSettings& settings)
    : state_(std::make_unique<State>()) {
  av_log_set_level(AV_LOG_QUIET);
  // The index goes at the front once the data is written: the file must
  // be one that can be read again and rewritten.
  struct stat status {};
  // A path that does not exist yet passes, as stat fails on it. The test comes before
  // createOutput, so a pipe or device is refused without being opened.
  if (path == "-" ||
      (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))) {
    throw OutputError(OutputError::Step::Write, path,
                      "an MP4 is written only to a regular file");
  }
  State& s = *state_;
  s.width = settings.width;
  s.height = settings.height;
  s.file = createOutput(path);
  // The muxer opens the file again by this name to move the data, so an output without a temporary
  // name cannot be used.
  if (s.file.tempPath.empty()) {
    throw OutputError(OutputError::Step::Write, path,
                      "an MP4 is written only to a regular file");
  }
  if (avformat_alloc_output_context2(&s.format, nullptr, "mp4", nullptr) < 0) {
    throw std::bad_alloc();
  }
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  s.io = buffer == nullptr
             ? nullptr
             : avio_alloc_context(buffer, kIoBufferBytes, 1, &s, nullptr,
                                  State::write, State::seek);
  if (s.io == nullptr) {
    // Until avio_alloc_context succeeds the buffer has no other owner and must be freed here;
    // av_free accepts null.
    av_free(buffer);
    throw std::bad_alloc();
  }
  s.format->pb = s.io;
  // The custom flag tells FFmpeg that pb belongs to the caller, who frees it in ~State. The
  // bit-exact flag keeps the library's version out of the file.
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_BITEXACT;
  // The "file:" prefix keeps a colon in the path from being read as a protocol. The copy must come
  // from av_strdup, since avformat_free_context frees it.
  s.format->url = av_strdup(("file:" + s.file.tempPath).c_str());
  s.openCodec(settings);
  s.openScaler();
  s.stream = avformat_new_stream(s.format, nullptr);
  if (s.stream == nullptr) throw std::bad_alloc();
  // Only a wish: avformat_write_header may change it, so drain() reads the stream's value afresh
  // for each packet.
  s.stream->time_base = s.codec->time_base;
  // Needs the opened codec, whose extradata goes into the MP4's header.
  if (const int copied =
          avcodec_parameters_from_context(s.stream->codecpar, s.codec);
      copied < 0) {
    refuse("the stream", copied);
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "+faststart", 0);
  const int header = avformat_write_header(s.format, &options);
  av_dict_free(&options);
  s.checkWrites();
  if (header < 0) refuse("the MP4", header);
}

VideoEncoder::~VideoEncoder() = default;

void VideoEncoder::addFrame(std::span<const std::uint8_t> rgb) {
  State& s = *state_;
  // The encoder may still hold the buffers of the frame sent before; in that case this gives the
  // frame new ones, so the scaler does not overwrite a picture waiting to be encoded.
  if (const int writable = av_frame_make_writable(s.frame); writable < 0) {
    refuse("a frame", writable);
  }
  const std::uint8_t* planes[1] = {rgb.data()};
  // Rows follow each other without padding, so rgb must hold width * height * 3 bytes; the size is
  // not checked here.
  const int strides[1] = {static_cast<int>(s.width * 3)};
  sws_scale(s.scale, planes, strides, 0, static_cast<int>(s.height),
            s.frame->data, s.frame->linesize);
  // Counted in ticks of 1/fps from 0: at 30 fps, frame 90 is shown at 3 seconds.
  s.frame->pts = s.next++;
  if (const int sent = avcodec_send_frame(s.codec, s.frame); sent < 0) {
    refuse("libx264", sent);
  }
  s.drain();
}

void VideoEncoder::finish() {
  State& s = *state_;
  // A null frame tells the encoder that no more will come, so that drain() receives the frames
  // held for look-ahead. No frame can be added after this.
  if (const int sent = avcodec_send_frame(s.codec, nullptr); sent < 0) {
    refuse("libx264", sent);
  }
  s.drain();
  const int trailer = av_write_trailer(s.format);
  s.checkWrites();
  if (trailer < 0) refuse("the MP4", trailer);
  // Pushes out what is still in the I/O buffer; a failure shows only in writeError, hence the
  // second check before the commit.
  avio_flush(s.io);
  s.checkWrites();
  commitOutput(s.file);
  s.committed = true;
}

}  // namespace mandelbrot
