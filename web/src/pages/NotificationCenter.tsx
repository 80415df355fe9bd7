import { PlaceholderPage } from './shared/PlaceholderPage';

export default function NotificationCenter() {
  return <PlaceholderPage title="Notificações" />;
}
