/*
 * Checks a handle that forwards pipe messages to an owner's member function, and the holder that
 * owns a pipe pointer. A fake pipe keeps registrations in a map, counts its references and can
 * refuse on request. The tests register the handle, call it directly as a sender would, then read
 * the fake's public fields to see what was registered and which references remain. Delivery does
 * not consult the map, so the answer to a message comes from the handle's own state.
 */
#include "plugin/KzIpcRequestHandle.h"

#include <gtest/gtest.h>

#include <map>

#include "env/KzIpc.h"

namespace {

// A pipe that keeps its registrations and can refuse them.
class RecordingPipe final : public KzIpcPipeUnusedSlots {
  public:
    platform::HRESULT KZ_STDCALL QueryInterface(const platform::GUID&, void**) override {
        return E_NOINTERFACE;
    }
    // Only the number changes here and in Release: the pipes live on the test's stack, so reaching
    // zero must not delete anything.
    platform::RefCount KZ_STDCALL AddRef() override {
        return static_cast<platform::RefCount>(++references);
    }
    platform::RefCount KZ_STDCALL Release() override {
        return static_cast<platform::RefCount>(--references);
    }
    platform::HRESULT KZ_STDCALL RegisterRequestHandler(std::uint32_t messageId,
                                                        IKzIpcRequestHandle* handler) override {
        // Counted before the refusal check, so refused calls are included; a count that stays put
        // proves the handle never reached the pipe.
        ++registerCalls;
        if (refuse != 0) {
            return refuse;
        }
        handlers[handler] = messageId;
        return 0;
    }
    platform::HRESULT KZ_STDCALL UnregisterRequestHandler(IKzIpcRequestHandle* handler) override {
        // Erasing an absent handler is harmless and also returns 0.
        handlers.erase(handler);
        return 0;
    }

    // Delivers a message the way the channel does.
    std::uint32_t Deliver(IKzIpcRequestHandle* handler, std::uint32_t argument) {
        return handler->HandleRequest(argument);
    }

    // Starts at 1 for the test's own reference, so 2 means that one more is held.
    int references = 1;
    int registerCalls = 0;
    platform::HRESULT refuse = 0;
    std::map<IKzIpcRequestHandle*, std::uint32_t> handlers;
};

struct Owner {
    std::uint32_t OnMessage(std::uint32_t argument) {
        arguments.push_back(argument);
        // Adding one tells a forwarded result from an echoed argument: 5 comes back as 6.
        return argument + 1;
    }
    std::vector<std::uint32_t> arguments;
};

using Handle = CKzIpcRequestHandle<Owner>;
constexpr std::uint32_t kMessage = 109097;

TEST(KzIpcRequestHandle, RegisteredHandlerForwardsToItsOwnerUntilUnregistered) {
    RecordingPipe pipe;
    Owner owner;
    Handle handle(&Owner::OnMessage);
    EXPECT_EQ(pipe.Deliver(&handle, 5), kIpcHandlerNotRegistered);

    ASSERT_TRUE(handle.Register(&owner, &pipe, kMessage));
    EXPECT_EQ(pipe.handlers.at(&handle), kMessage);
    EXPECT_EQ(pipe.references, 2);
    EXPECT_EQ(pipe.Deliver(&handle, 5), 6u);

    handle.Unregister();
    EXPECT_TRUE(pipe.handlers.empty());
    EXPECT_EQ(pipe.references, 1);
    EXPECT_EQ(pipe.Deliver(&handle, 7), kIpcHandlerNotRegistered);
    // Three messages were sent, but only the one between Register and Unregister reached the
    // owner.
    EXPECT_EQ(owner.arguments, std::vector<std::uint32_t>{5});
}

TEST(KzIpcRequestHandle, RepeatedRegistrationKeepsOneAndOtherPairsAreRefused) {
    RecordingPipe pipe;
    RecordingPipe otherPipe;
    Owner owner;
    Owner otherOwner;
    Handle handle(&Owner::OnMessage);
    ASSERT_TRUE(handle.Register(&owner, &pipe, kMessage));
    // The same owner and pipe again is a success answered without calling the pipe, so both the
    // call count and the references stay as after the first time.
    EXPECT_TRUE(handle.Register(&owner, &pipe, kMessage));
    EXPECT_FALSE(handle.Register(&otherOwner, &pipe, kMessage));
    EXPECT_FALSE(handle.Register(&owner, &otherPipe, kMessage));
    EXPECT_EQ(pipe.registerCalls, 1);
    EXPECT_EQ(otherPipe.registerCalls, 0);
    EXPECT_EQ(pipe.references, 2);
}

TEST(KzIpcRequestHandle, NullArgumentsAndRefusedRegistrationLeaveItUnregistered) {
    RecordingPipe pipe;
    Owner owner;
    Handle handle(&Owner::OnMessage);
    EXPECT_FALSE(handle.Register(nullptr, &pipe, kMessage));
    EXPECT_FALSE(handle.Register(&owner, nullptr, kMessage));
    pipe.refuse = E_FAIL;
    EXPECT_FALSE(handle.Register(&owner, &pipe, kMessage));
    // Back to the test's own reference: a refused attempt must not keep the pipe alive.
    EXPECT_EQ(pipe.references, 1);
    EXPECT_EQ(pipe.Deliver(&handle, 1), kIpcHandlerNotRegistered);
    // A later registration is possible.
    pipe.refuse = 0;
    EXPECT_TRUE(handle.Register(&owner, &pipe, kMessage));
}

TEST(KzIpcRequestHandle, DestructionWithdrawsTheRegistration) {
    RecordingPipe pipe;
    Owner owner;
    {
        Handle handle(&Owner::OnMessage);
        ASSERT_TRUE(handle.Register(&owner, &pipe, kMessage));
    }
    EXPECT_TRUE(pipe.handlers.empty());
    EXPECT_EQ(pipe.references, 1);
}

TEST(KzIpcRequestHandle, InterfaceIdentityWithoutReferenceCounting) {
    Handle handle(&Owner::OnMessage);
    void* object = nullptr;
    EXPECT_EQ(handle.QueryInterface(IID_IKzIpcRequestHandle, &object), S_OK);
    EXPECT_EQ(object, static_cast<IKzIpcRequestHandle*>(&handle));
    object = nullptr;
    EXPECT_EQ(handle.QueryInterface(platform::IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<IKzIpcRequestHandle*>(&handle));
    constexpr platform::GUID kOther = {0x12345678, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};
    EXPECT_EQ(handle.QueryInterface(kOther, &object), E_NOINTERFACE);
    // The count reads 1 whatever is called, because the handle belongs to its scope; the second
    // Release must not destroy it.
    EXPECT_EQ(handle.AddRef(), 1u);
    EXPECT_EQ(handle.Release(), 1u);
    EXPECT_EQ(handle.Release(), 1u);
}

TEST(KzIpcPipe, EmptyHolderAnswersNoPipeAndReleasesWhatItHolds) {
    RecordingPipe pipe;
    Handle handle(&Owner::OnMessage);
    {
        IPC::CKzIpcPipe holder;
        EXPECT_TRUE(holder.IsEmpty());
        EXPECT_EQ(holder.RegisterRequestHandler(kMessage, &handle), IPC::kNoPipe);
        EXPECT_EQ(holder.UnregisterRequestHandler(&handle), IPC::kNoPipe);
        // Attach takes over a reference without adding one. This call raises the count to 2, it is
        // still 2 after Attach, and the holder's destructor brings it back to 1.
        pipe.AddRef();
        holder.Attach(&pipe);
        EXPECT_EQ(holder.RegisterRequestHandler(kMessage, &handle), 0);
        EXPECT_EQ(pipe.handlers.at(&handle), kMessage);
        EXPECT_EQ(holder.UnregisterRequestHandler(&handle), 0);
        EXPECT_EQ(pipe.references, 2);
    }
    EXPECT_EQ(pipe.references, 1);
}

}  // namespace
